// SPDX-License-Identifier: Apache-2.0
#include "state/keystore.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "build_config.hpp"
#include "core/log.hpp"
#include "state/credential_store.hpp"
#include "state/db.hpp"
#include "support/test_support.hpp"

namespace quildo {
namespace {

using testing::TempDir;

// Service name under which the fixture's keystore keeps its master key in the in-memory credential
// store; other keystores below pass it as well, so they look up the same account.
constexpr const char* SERVICE = "quildo.test";
constexpr const char* CFS_URL = "https://cfs.example.com";
// Two distinct device ids, so their derived keys and associated data differ and a text sealed for
// one cannot open for the other.
constexpr const char* DEVICE_A = "0b6d7f0e-3c1e-4c59-9a4e-5d1a2b3c4d5e";
constexpr const char* DEVICE_B = "8f0e1d2c-3b4a-4958-8877-665544332211";

// Strict decoding with the original alphabet and no ignored characters. The output buffer is as
// long as the text, which is always enough because Base64 decodes to fewer bytes. On bad input it
// records a failure and returns an empty vector, so the size checks that follow fail instead of
// crashing.
std::vector<std::uint8_t> sodium_base64(const std::string& text) {
  std::vector<std::uint8_t> out(text.size());
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    ADD_FAILURE() << "not Base64: " << text;
    return {};
  }
  out.resize(len);
  return out;
}

std::string sodium_to_base64(const std::vector<std::uint8_t>& bytes) {
  // sodium_base64_encoded_len counts the NUL that sodium_bin2base64 writes after the text.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// HKDF-SHA-256 with one output block (RFC 5869), written on libsodium's HMAC alone so that it
// does not share code with the keystore's derivation.
std::vector<std::uint8_t> independent_hkdf(const std::vector<std::uint8_t>& ikm, const std::string& salt,
                                           const std::string& info) {
  // Extract step: the salt is the HMAC key and the input key material is the message, giving the
  // pseudorandom key.
  std::uint8_t prk[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(salt.data()), salt.size());
  crypto_auth_hmacsha256_update(&st, ikm.data(), ikm.size());
  crypto_auth_hmacsha256_final(&st, prk);
  // Expand step with a single block, T(1) = HMAC(PRK, info || 0x01). One 32-byte block is exactly
  // the key length the cipher needs, so no further blocks are computed.
  std::vector<std::uint8_t> okm(crypto_auth_hmacsha256_BYTES);
  const unsigned char counter = 1;
  crypto_auth_hmacsha256_init(&st, prk, sizeof prk);
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(info.data()), info.size());
  crypto_auth_hmacsha256_update(&st, &counter, 1);
  crypto_auth_hmacsha256_final(&st, okm.data());
  return okm;
}

// A store that refuses every read and write, like a platform without one.
class RefusingStore : public CredentialStore {
 public:
  std::optional<std::string> get(std::string_view, std::string_view) override {
    // Both calls throw CredentialStoreError, which lets the tests check that store errors reach
    // callers as they are.
    throw CredentialStoreError("no credential store here");
  }
  void set(std::string_view, std::string_view, std::string_view) override {
    throw CredentialStoreError("no credential store here");
  }
};

class KeystoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // libsodium must be initialised before randombytes_buf and the AEAD calls; it returns 1 when
    // already initialised, hence the check for greater than or equal to zero.
    ASSERT_GE(sodium_init(), 0);
    // Logs go under the temporary directory, where the import tests later read error.log.
    log::init(dir_ / "logs", log::LEVEL_DEBUG, /*capture_stderr=*/false);
    // The tables exist before each test; ImportTest overrides SetUp without this call so that it
    // can write a legacy file first.
    db_.create();
  }
  void TearDown() override { log::shutdown(); }

  void add_user(const std::string& name, const std::string& device_id) {
    ASSERT_TRUE(db_.add_cfs_user(name, CFS_URL, device_id).has_value());
  }
  std::string stored_text(const std::string& device_id) {
    // A NULL column comes back as the text "<null>", so one string comparison tells it apart from
    // an empty token.
    std::optional<std::string> t = db_.get_user_with_device_id(device_id).access_token;
    return t.value_or("<null>");
  }
  // Empty when the store holds no master key yet.
  std::string master_key_text() { return store_.get(SERVICE, KEYSTORE_ACCOUNT).value_or(""); }

  // Exceptions of any other type are not caught here, so they escape and fail the test.
  void expect_error(const std::string& device_id, const std::string& message) {
    try {
      keystore_.get_access_token(device_id);
      ADD_FAILURE() << "no KeystoreError for " << device_id;
    } catch (const KeystoreError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }

  // Members are built in declaration order: the directory before the database file inside it, and
  // the database and the store before the keystore that keeps references to both.
  TempDir dir_;
  db::Database db_{dir_ / "vantrel_edit.db"};
  MemoryCredentialStore store_;
  Keystore keystore_{db_, store_, SERVICE};
};

TEST_F(KeystoreTest, RoundTripStoresNonceDotCiphertext) {
  add_user("alice", DEVICE_A);
  // Covers an ordinary token, the empty token, multi-byte UTF-8 and a 5000-byte token.
  const std::string tokens[] = {
      "3f2a9c1e-77b0-4d1a-9a0e-2f3b4c5d6e7f",
      "",
      "t\xc3\xb6k\xc3\xa9n \xe2\x9c\x93 \xf0\x9f\x94\x91",  // non-ASCII, one character beyond the BMP
      std::string(5000, 'x'),
  };
  for (const std::string& token : tokens) {
    // Names the failing case by its byte length, since the tokens themselves are long or not
    // printable.
    SCOPED_TRACE("token of " + std::to_string(token.size()) + " bytes");
    keystore_.set_access_token(DEVICE_A, token);
    EXPECT_EQ(keystore_.get_access_token(DEVICE_A), token);

    const std::string text = stored_text(DEVICE_A);
    const std::size_t dot = text.find('.');
    ASSERT_NE(dot, std::string::npos);
    // Exactly one dot separates the two parts.
    EXPECT_EQ(text.find('.', dot + 1), std::string::npos);
    // A 24-byte nonce is 24 / 3 * 4 = 32 Base64 characters with no padding, so the dot always sits
    // at index 32.
    EXPECT_EQ(dot, 32u);
    EXPECT_EQ(sodium_base64(text.substr(0, dot)).size(), 24u);
    // The body is the ciphertext plus the 16-byte Poly1305 tag; the 5000-byte token gives 5016
    // bytes.
    EXPECT_EQ(sodium_base64(text.substr(dot + 1)).size(), token.size() + 16);
  }
}

TEST_F(KeystoreTest, MasterKeyIsOneBase64SecretSharedByAllDevices) {
  add_user("alice", DEVICE_A);
  add_user("bob", DEVICE_B);
  keystore_.set_access_token(DEVICE_A, "token-a");
  const std::string master = master_key_text();
  keystore_.set_access_token(DEVICE_B, "token-b");

  // One entry for both devices: a single master key, from which a key per device is derived.
  EXPECT_EQ(store_.size(), 1u);
  EXPECT_EQ(master_key_text(), master);
  // 32 bytes make 11 Base64 groups, so 44 characters; the last group holds 2 bytes, hence one
  // trailing '='.
  EXPECT_EQ(master.size(), 44u);
  EXPECT_EQ(master.back(), '=');
  EXPECT_EQ(sodium_base64(master).size(), 32u);
  // The device id is the HKDF salt, so the two derived keys differ.
  EXPECT_NE(keystore_.get_secret(DEVICE_A), keystore_.get_secret(DEVICE_B));
  EXPECT_EQ(keystore_.get_access_token(DEVICE_A), "token-a");
  EXPECT_EQ(keystore_.get_access_token(DEVICE_B), "token-b");
}

TEST_F(KeystoreTest, EveryWriteUsesAFreshNonce) {
  add_user("alice", DEVICE_A);
  keystore_.set_access_token(DEVICE_A, "same-token");
  const std::string first = stored_text(DEVICE_A);
  keystore_.set_access_token(DEVICE_A, "same-token");
  const std::string second = stored_text(DEVICE_A);
  // The first 32 characters are the Base64 nonce; different nonces show that each write draws a
  // new random one.
  EXPECT_NE(first.substr(0, 32), second.substr(0, 32));
  EXPECT_NE(first, second);
  EXPECT_EQ(keystore_.get_access_token(DEVICE_A), "same-token");
}

TEST_F(KeystoreTest, TokenMovedToAnotherDeviceIsCorrupted) {
  add_user("alice", DEVICE_A);
  add_user("bob", DEVICE_B);
  keystore_.set_access_token(DEVICE_A, "token-of-a");
  keystore_.set_access_token(DEVICE_B, "token-of-b");
  // Copies A's sealed text into B's row. B's derived key and associated data differ, so
  // authentication fails there.
  db_.update_user_with_device_id(stored_text(DEVICE_A), DEVICE_B);
  // The memo of stored texts is cleared by writes through the keystore only.
  Keystore fresh(db_, store_, SERVICE);
  try {
    fresh.get_access_token(DEVICE_B);
    ADD_FAILURE() << "decrypted under the wrong device id";
  } catch (const KeystoreError& e) {
    EXPECT_STREQ(e.what(), "Access token is corrupted");
  }
  // A's own row is unchanged, so it still opens.
  EXPECT_EQ(fresh.get_access_token(DEVICE_A), "token-of-a");
}

TEST_F(KeystoreTest, DamagedStoredTextIsCorruptedAndLeftAlone) {
  add_user("alice", DEVICE_A);
  keystore_.set_access_token(DEVICE_A, "good-token");
  const std::string good = stored_text(DEVICE_A);
  // The stored text is nonce, dot, body; the body starts at index 33.
  const std::string nonce = good.substr(0, 32);
  const std::string body = good.substr(33);
  std::string flipped_tag = good;
  // For "good-token" the body is 10 + 16 = 26 bytes. Its last Base64 group has one '=' pad, so the
  // third character from the end is a data character encoding tag bytes. Swapping between 'A' and
  // 'B' always changes it.
  flipped_tag[flipped_tag.size() - 3] = flipped_tag[flipped_tag.size() - 3] == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    std::string text;
  };
  // Each case breaks one step of parsing: the split at the dot, Base64 decoding, the nonce length
  // (16 characters give 12 bytes), the tag check, or a body shorter than the tag ("AAAA" is 3
  // bytes).
  const Case cases[] = {
      {"no dot", nonce + body},
      {"nonce not Base64", "!!!!" + good.substr(4)},
      {"body not Base64", nonce + ".%%%%"},
      {"whitespace in Base64", nonce + ". " + body.substr(1)},
      {"nonce of 12 bytes", good.substr(0, 16) + "." + body},
      {"empty nonce", "." + body},
      {"tag changed", flipped_tag},
      {"shorter than a tag", nonce + ".AAAA"},
      {"nothing after the dot", nonce + "."},
      {"two dots", nonce + "." + body + ".x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.update_user_with_device_id(c.text, DEVICE_A);
    // A new keystore per case starts with an empty memo, so the text written straight to the
    // database is what gets read.
    Keystore fresh(db_, store_, SERVICE);
    try {
      fresh.get_access_token(DEVICE_A);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const KeystoreError& e) {
      EXPECT_STREQ(e.what(), "Access token is corrupted");
    }
    // A failed read leaves the damaged text in place instead of clearing it.
    EXPECT_EQ(stored_text(DEVICE_A), c.text);
  }
}

TEST_F(KeystoreTest, MissingTokenIsNotFoundAndCreatesNoMasterKey) {
  add_user("alice", DEVICE_A);  // row without a token
  // An empty user name counts as a row without its user name, so its token is reported as not
  // found.
  ASSERT_TRUE(db_.add_cfs_user("", CFS_URL, DEVICE_B).has_value());
  db_.update_user_with_device_id("some-token-text", DEVICE_B);  // a token, but no user name

  // The third id has no row at all.
  for (const char* device : {DEVICE_A, DEVICE_B, "11111111-2222-4333-8444-555555555555"}) {
    SCOPED_TRACE(device);
    expect_error(device, "Access token not found");
  }
  // No not-found path touched the master key, so none was created.
  EXPECT_EQ(store_.size(), 0u);
}

TEST_F(KeystoreTest, WriteClearsTheRememberedAbsenceOfAToken) {
  add_user("alice", DEVICE_A);
  // This read remembers the absence of a token; the following write has to clear that memo, or the
  // next read would still report not found.
  expect_error(DEVICE_A, "Access token not found");
  keystore_.set_access_token(DEVICE_A, "signed-in-token");
  EXPECT_EQ(keystore_.get_access_token(DEVICE_A), "signed-in-token");
}

TEST_F(KeystoreTest, TokensOfALostMasterKeyAreCorruptedUntilTheNextSignIn) {
  add_user("alice", DEVICE_A);
  keystore_.set_access_token(DEVICE_A, "token-one");
  const std::string old_master = master_key_text();

  // An empty store takes the place of a master key that was lost.
  MemoryCredentialStore emptied;
  Keystore after_loss(db_, emptied, SERVICE);
  try {
    // The read creates a new master key, and the old text then fails authentication under the key
    // derived from it.
    after_loss.get_access_token(DEVICE_A);
    ADD_FAILURE() << "decrypted without the master key";
  } catch (const KeystoreError& e) {
    EXPECT_STREQ(e.what(), "Access token is corrupted");
  }
  const std::optional<std::string> new_master = emptied.get(SERVICE, KEYSTORE_ACCOUNT);
  ASSERT_TRUE(new_master.has_value());
  EXPECT_NE(*new_master, old_master);

  // A new sign-in writes under the new key, and reads work again.
  after_loss.set_access_token(DEVICE_A, "token-two");
  EXPECT_EQ(after_loss.get_access_token(DEVICE_A), "token-two");
}

TEST_F(KeystoreTest, StoreErrorsReachTheCallerUnconverted) {
  add_user("alice", DEVICE_A);
  keystore_.set_access_token(DEVICE_A, "kept-token");
  const std::string before = stored_text(DEVICE_A);

  RefusingStore refusing;
  Keystore without_store(db_, refusing, SERVICE);
  // The master key cannot be read or created, so set_access_token fails with the store's own error
  // type before anything is written.
  EXPECT_THROW(without_store.set_access_token(DEVICE_A, "new-token"), CredentialStoreError);
  EXPECT_THROW(without_store.get_access_token(DEVICE_A), CredentialStoreError);
  EXPECT_EQ(stored_text(DEVICE_A), before);

  MemoryCredentialStore garbled;
  // A stored master key that is not valid Base64 text.
  garbled.set(SERVICE, KEYSTORE_ACCOUNT, "not a key!");
  Keystore with_garbled_key(db_, garbled, SERVICE);
  // An unreadable master key surfaces as CredentialStoreError, not as a corrupted token.
  EXPECT_THROW(with_garbled_key.get_access_token(DEVICE_A), CredentialStoreError);
  // The bad entry is not replaced by a newly generated key.
  EXPECT_EQ(garbled.get(SERVICE, KEYSTORE_ACCOUNT), "not a key!");
}

TEST_F(KeystoreTest, InvalidUtf8TokenCannotBeStored) {
  add_user("alice", DEVICE_A);
  keystore_.set_access_token(DEVICE_A, "kept-token");
  const std::string before = stored_text(DEVICE_A);
  try {
    // The byte 0xFF never occurs in valid UTF-8, so encryption is refused.
    keystore_.set_access_token(DEVICE_A, "bad-\xff-token");
    ADD_FAILURE() << "stored a token that is not UTF-8";
  } catch (const KeystoreError& e) {
    EXPECT_STREQ(e.what(), "Cannot update access token");
  }
  // The earlier sealed text is still in place after the refused write.
  EXPECT_EQ(stored_text(DEVICE_A), before);
}

TEST_F(KeystoreTest, ConcurrentReadersAndWritersSeeWholeTokens) {
  add_user("alice", DEVICE_A);
  add_user("bob", DEVICE_B);
  keystore_.set_access_token(DEVICE_A, "token-a-0");
  keystore_.set_access_token(DEVICE_B, "token-b");
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  // Four readers doing 100 reads each race one writer doing 10 writes to device A.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        const std::string a = keystore_.get_access_token(DEVICE_A);
        // A reader must always see some whole "token-a-" value for A, and B's token must never
        // change.
        if (a.rfind("token-a-", 0) != 0 || keystore_.get_access_token(DEVICE_B) != "token-b") ++bad;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 1; i <= 10; ++i) keystore_.set_access_token(DEVICE_A, "token-a-" + std::to_string(i));
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(keystore_.get_access_token(DEVICE_A), "token-a-10");
  // Still a single master key after the concurrent reads and writes.
  EXPECT_EQ(store_.size(), 1u);
}

TEST_F(KeystoreTest, TheMasterKeyLivesInTheCredentialStoreUnderItsServiceName) {
  add_user("alice", DEVICE_A);
  // The service name used on the platform is the build's local host name.
  EXPECT_EQ(platform_service_name(), build::LOCAL_HOSTNAME);
  MemoryCredentialStore installed;
  Keystore keystore(db_, installed, platform_service_name());
  EXPECT_EQ(keystore.get_service_name(), platform_service_name());

  keystore.set_access_token(DEVICE_A, "process-token");
  EXPECT_EQ(keystore.get_access_token(DEVICE_A), "process-token");
  EXPECT_TRUE(installed.get(build::LOCAL_HOSTNAME, KEYSTORE_ACCOUNT).has_value());
  // A text that is already encrypted is not converted again.
  keystore.import_access_tokens();  // an encrypted token is left as it is
  EXPECT_EQ(keystore.get_access_token(DEVICE_A), "process-token");

  // Another store means another master key: the token of the old one no longer opens.
  MemoryCredentialStore other;
  Keystore on_other(db_, other, SERVICE);
  EXPECT_EQ(on_other.get_service_name(), SERVICE);
  // The other store has no master key, so a new one is made; the old text does not authenticate
  // and KeystoreError results.
  EXPECT_THROW(on_other.get_access_token(DEVICE_A), KeystoreError);
}

TEST_F(KeystoreTest, InteroperatesWithLibsodiumXChaCha20Poly1305) {
  add_user("alice", DEVICE_A);
  const std::string token = "interop-\xc3\xa9-token-42";
  keystore_.set_access_token(DEVICE_A, token);

  const std::vector<std::uint8_t> master = sodium_base64(master_key_text());
  // Derives the key independently from the stored master key, with the device id as salt and the
  // build label as info.
  const std::vector<std::uint8_t> key = independent_hkdf(master, DEVICE_A, build::HKDF_LABEL);
  ASSERT_EQ(key.size(), crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
  EXPECT_EQ(keystore_.get_secret(DEVICE_A), key);

  const std::string text = stored_text(DEVICE_A);
  const std::vector<std::uint8_t> nonce = sodium_base64(text.substr(0, text.find('.')));
  const std::vector<std::uint8_t> sealed = sodium_base64(text.substr(text.find('.') + 1));
  ASSERT_EQ(nonce.size(), crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
  // The associated data is the device id, the same value the keystore binds each text to.
  const std::string ad = DEVICE_A;
  std::vector<std::uint8_t> plain(sealed.size());
  unsigned long long plain_len = 0;
  // libsodium returns 0 only when the tag verifies with this key, nonce and associated data.
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plain_len, nullptr, sealed.data(), sealed.size(),
                                                       reinterpret_cast<const unsigned char*>(ad.data()), ad.size(),
                                                       nonce.data(), key.data()),
            0);
  EXPECT_EQ(std::string(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(plain_len)), token);

  // Sealed by libsodium: a valid token opens, a plaintext that is not UTF-8 is rejected.
  struct Case {
    std::string plaintext;
    bool valid;
  };
  // The first plaintext is valid; the other two are byte sequences that are not valid UTF-8 and
  // must be reported as corrupted even though their tags verify.
  const Case cases[] = {{"sealed-by-libsodium", true}, {"bad-\xc0\xaf-overlong", false}, {"\xed\xa0\x80", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plaintext);
    std::vector<std::uint8_t> n(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
    randombytes_buf(n.data(), n.size());
    std::vector<std::uint8_t> out(c.plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long out_len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        out.data(), &out_len, reinterpret_cast<const unsigned char*>(c.plaintext.data()), c.plaintext.size(),
        reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr, n.data(), key.data());
    keystore_.set_access_token(DEVICE_B, "x");  // any write clears the memo of stored texts
    // Writes the libsodium-sealed text straight into A's row in the keystore's own
    // "<nonce>.<body>" format.
    db_.update_user_with_device_id(sodium_to_base64(n) + "." + sodium_to_base64(out), DEVICE_A);
    if (c.valid) {
      EXPECT_EQ(keystore_.get_access_token(DEVICE_A), c.plaintext);
    } else {
      expect_error(DEVICE_A, "Access token is corrupted");
    }
  }
}

// ---- conversion of plain tokens at start-up ----------------------------------------------------

struct Sqlite3Close {
  // Lets unique_ptr close the connection on every exit, including the early returns of failed
  // ASSERTs.
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};

// Writes a database as an earlier version left it: the same `user` layout, tokens in clear.
void write_legacy_database(const std::filesystem::path& path, const std::vector<std::vector<const char*>>& users) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, Sqlite3Close> conn(raw);
  ASSERT_EQ(sqlite3_exec(conn.get(),
                         "CREATE TABLE user (storage_type, username, fs_url, access_token, details, "
                         "local_user_id INTEGER PRIMARY KEY AUTOINCREMENT);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  for (const std::vector<const char*>& u : users) {
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(conn.get(),
                                 "INSERT INTO user (storage_type, username, fs_url, access_token, details) "
                                 "VALUES ('CFS', ?, ?, ?, ?)",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    // Each entry holds user name, URL, token and `details` in that order; the fourth value is
    // where these rows keep their device id. A nullptr is bound as SQL NULL.
    for (int i = 0; i < 4; ++i) {
      if (u[i] == nullptr) {
        sqlite3_bind_null(stmt, i + 1);
      } else {
        // SQLITE_TRANSIENT makes SQLite copy the text before the call returns.
        sqlite3_bind_text(stmt, i + 1, u[i], -1, SQLITE_TRANSIENT);
      }
    }
    // EXPECT instead of ASSERT, so that the statement is still finalised after a failed step.
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
  }
}

class ImportTest : public KeystoreTest {
 protected:
  // Omits db_.create() so that the legacy file can be written at the database's path before the
  // tables are created.
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    log::init(dir_ / "logs", log::LEVEL_DEBUG, /*capture_stderr=*/false);
  }
};

TEST_F(ImportTest, PlainTokensAreEncryptedInPlaceAtStartUp) {
  // Already in "<nonce>.<body>" form with a 32-character nonce part, so it must be left unchanged.
  const char* encrypted = "Wy8rjd4h3o9tMt0kNSo1h3b8VCbY3ClM.b2xkLWVuY3J5cHRlZC10b2tlbg==";
  // Alice and bob carry plain tokens that get converted. The others keep their stored values: an
  // encrypted token, an empty one, NULL, and texts without a hyphen, with a trailing newline or a
  // leading hyphen. Ivy has no device id.
  write_legacy_database(dir_ / "vantrel_edit.db",
                        {
                            {"alice", CFS_URL, "3f2a9c1e-77b0-4d1a-9a0e-2f3b4c5d6e7f", DEVICE_A},
                            {"bob", "https://other.example.com", "ABC_def-123", DEVICE_B},
                            {"carol", CFS_URL, encrypted, "c0000000-0000-4000-8000-000000000003"},
                            {"dave", CFS_URL, "", "d0000000-0000-4000-8000-000000000004"},
                            {"erin", CFS_URL, "nohyphen", "e0000000-0000-4000-8000-000000000005"},
                            {"frank", CFS_URL, nullptr, "f0000000-0000-4000-8000-000000000006"},
                            {"gina", CFS_URL, "trailing-newline\n", "a0000000-0000-4000-8000-000000000007"},
                            {"hal", CFS_URL, "-leading-hyphen", "b0000000-0000-4000-8000-000000000008"},
                            {"ivy", CFS_URL, "no-device-id", nullptr},
                        });
  // Start-up: tables are made sure of first, then the tokens converted.
  db_.create();
  db_.alter();
  keystore_.import_access_tokens();

  EXPECT_EQ(keystore_.get_access_token(DEVICE_A), "3f2a9c1e-77b0-4d1a-9a0e-2f3b4c5d6e7f");
  EXPECT_EQ(keystore_.get_access_token(DEVICE_B), "ABC_def-123");
  // Alice's row now holds a sealed text with its dot.
  EXPECT_NE(stored_text(DEVICE_A).find('.'), std::string::npos);

  struct Untouched {
    const char* device;
    std::optional<std::string> token;
  };
  const Untouched untouched[] = {
      {"c0000000-0000-4000-8000-000000000003", encrypted},
      {"d0000000-0000-4000-8000-000000000004", ""},
      {"e0000000-0000-4000-8000-000000000005", "nohyphen"},
      {"f0000000-0000-4000-8000-000000000006", std::nullopt},
      {"a0000000-0000-4000-8000-000000000007", "trailing-newline\n"},
      {"b0000000-0000-4000-8000-000000000008", "-leading-hyphen"},
  };
  for (const Untouched& u : untouched) {
    SCOPED_TRACE(u.device);
    EXPECT_EQ(db_.get_user_with_device_id(u.device).access_token, u.token);
  }
  std::vector<db::UserRow> rows = db_.get_all_cfs_users();
  // All nine rows are still present, ivy's included.
  ASSERT_EQ(rows.size(), 9u);
  // Without a device id there is no key to derive, so ivy's token stays plain and only a log line
  // reports it.
  EXPECT_EQ(rows[8].access_token, "no-device-id");

  log::shutdown();
  const std::string lines = testing::read_file(dir_ / "logs" / "error.log");
  EXPECT_NE(lines.find("MAIN  Updated 'alice' access token for https://cfs.example.com"), std::string::npos) << lines;
  EXPECT_NE(lines.find("MAIN  Updated 'bob' access token for https://other.example.com"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("'carol'"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("Unexpected error"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Plain 'ivy' access token for https://cfs.example.com has no device id"), std::string::npos)
      << lines;
  // Converting a token never writes the token text to the log.
  EXPECT_EQ(lines.find("3f2a9c1e-77b0"), std::string::npos) << "token text in the log: " << lines;

  // A second start finds nothing left to convert.
  log::init(dir_ / "logs2", log::LEVEL_DEBUG, false);
  const std::string converted = stored_text(DEVICE_A);
  keystore_.import_access_tokens();
  EXPECT_EQ(stored_text(DEVICE_A), converted);
  log::shutdown();
  EXPECT_EQ(testing::read_file(dir_ / "logs2" / "error.log").find("Updated"), std::string::npos);
}

TEST_F(ImportTest, StoreFailureStopsTheConversion) {
  write_legacy_database(dir_ / "vantrel_edit.db", {{"alice", CFS_URL, "plain-token-1", DEVICE_A}});
  db_.create();
  RefusingStore refusing;
  Keystore without_store(db_, refusing, SERVICE);
  // The failure to create the master key stops the whole conversion with the store's error instead
  // of being logged per row.
  EXPECT_THROW(without_store.import_access_tokens(), CredentialStoreError);
  // The plain token is still there for a later start to convert.
  EXPECT_EQ(stored_text(DEVICE_A), "plain-token-1");
}

}  // namespace
}  // namespace quildo

// SPDX-License-Identifier: Apache-2.0
#include "state/keystore.hpp"

#include <botan/aead.h>
#include <botan/base64.h>
#include <botan/kdf.h>
#include <botan/system_rng.h>
#include <utf8proc.h>

#include <exception>
#include <utility>

#include "build_config.hpp"
#include "const/client_const.hpp"
#include "core/log.hpp"
#include "core/pattern.hpp"
#include "state/credential_store.hpp"
#include "state/db.hpp"

namespace quildo {
namespace {

// 32 random bytes, stored as 44 Base64 characters (11 groups of 4, the last ending in one '=').
constexpr std::size_t MASTER_KEY_SIZE = 32;
constexpr std::size_t DEVICE_KEY_SIZE = 32;
constexpr std::size_t NONCE_SIZE = 24;  // 24 bytes turn ChaCha20Poly1305 into XChaCha20-Poly1305
constexpr const char* KDF_ALGORITHM = "HKDF(SHA-256)";
constexpr const char* CIPHER_ALGORITHM = "ChaCha20Poly1305";

// These texts are all a KeystoreError from this file carries; the underlying cause is dropped, so
// callers cannot tell a bad tag from bad Base64.
constexpr const char* ERR_NOT_FOUND = "Access token not found";
constexpr const char* ERR_CORRUPTED = "Access token is corrupted";
constexpr const char* ERR_CANNOT_UPDATE = "Cannot update access token";

// A plain token left by earlier versions: hyphen-joined groups of word characters.
constexpr std::string_view LEGACY_TOKEN_PATTERN = R"(^(\w+-)+\w+$)";

// The process's one random source; the system RNG may be shared by threads.
Botan::RandomNumberGenerator& shared_rng() {
  // A function-local static is built once, on first call, and C++ makes that initialisation safe
  // when several threads call at the same time.
  static Botan::System_RNG rng;
  return rng;
}

// Views the same bytes without copying; the pointer is valid only while the text behind s lives.
const std::uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// Walks one code point at a time; utf8proc_iterate returns a negative length on a malformed
// sequence. Empty text passes.
bool is_utf8(std::string_view s) {
  const auto* p = bytes_of(s);
  auto left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

// Strict Base64 (standard alphabet, '=' padding, nothing else): throws on any other text.
Botan::secure_vector<std::uint8_t> strict_base64_decode(std::string_view text) {
  // The length check rejects text such as "QUJD=" (5 characters). Passing false for ignore_ws
  // makes spaces or newlines throw rather than be skipped.
  if (text.size() % 4 != 0) throw std::invalid_argument("Base64 text of a length that is not a multiple of 4");
  return Botan::base64_decode(text.data(), text.size(), /*ignore_ws=*/false);
}

// The device id is bound as associated data, so a token encrypted for device "a" fails the tag
// check when decrypted under device "b", even with the same key.
std::unique_ptr<Botan::AEAD_Mode> make_cipher(Botan::Cipher_Dir direction, const std::vector<std::uint8_t>& key,
                                              std::string_view device_id) {
  std::unique_ptr<Botan::AEAD_Mode> cipher = Botan::AEAD_Mode::create_or_throw(CIPHER_ALGORITHM, direction);
  cipher->set_key(key.data(), key.size());
  cipher->set_associated_data(bytes_of(device_id), device_id.size());
  return cipher;
}

// Whole-text match (no trailing newline allowed), Unicode word characters, case-insensitive.
// Text that is not UTF-8 does not match.
bool is_legacy_token(std::string_view token) {
  // Compiled once and reused by every call.
  static const Pattern pattern(LEGACY_TOKEN_PATTERN, {.caseless = true, .dollar_end_only = true});
  return pattern.matches(token);
}

// An empty string counts as missing, like no value at all.
bool present(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

// Only references are kept, so db and store must outlive this Keystore.
Keystore::Keystore(db::Database& db, CredentialStore& store, std::string service_name)
    : db_(db), store_(store), service_name_(std::move(service_name)) {}

std::vector<std::uint8_t> Keystore::get_master_key(std::string_view name) {
  // Held across both the read and the write-back, so two first callers cannot each generate and
  // store a different key; the second finds the first one's key.
  std::lock_guard<std::mutex> lock(master_key_mutex_);
  std::optional<std::string> stored = store_.get(service_name_, name);
  if (present(stored)) {
    try {
      Botan::secure_vector<std::uint8_t> key = strict_base64_decode(*stored);
      return std::vector<std::uint8_t>(key.begin(), key.end());
    } catch (const std::exception& e) {
      // The store answered, but with something this keystore never writes; replacing it would
      // destroy whatever it protects, so it is reported instead.
      throw CredentialStoreError("The master key under '" + std::string(name) + "' on '" + service_name_ +
                                 "' is not Base64: " + e.what());
    }
  }
  // If the write throws, the new key is never returned, so nothing gets encrypted under a key that
  // was not saved.
  Botan::secure_vector<std::uint8_t> key = shared_rng().random_vec(MASTER_KEY_SIZE);
  set_master_key(name, Botan::base64_encode(key));
  return std::vector<std::uint8_t>(key.begin(), key.end());
}

void Keystore::set_master_key(std::string_view name, std::string_view value) {
  // The clearing runs in a destructor, so memoised secrets are dropped even when store_.set
  // throws. Lock order here is master_key_mutex_ (held by get_master_key) then memo_mutex_.
  struct ClearSecrets {
    Keystore& self;
    ~ClearSecrets() {
      std::lock_guard<std::mutex> lock(self.memo_mutex_);
      self.secrets_.clear();
      ++self.secrets_generation_;
    }
  } clear_after_write{*this};
  store_.set(service_name_, name, value);
}

std::vector<std::uint8_t> Keystore::get_secret(std::string_view device_id) {
  const std::string id(device_id);
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(memo_mutex_);
    auto it = secrets_.find(id);
    if (it != secrets_.end()) return it->second;
    // The generation is remembered so that a master-key write during the derivation below can be
    // detected afterwards.
    generation = secrets_generation_;
  }
  // Called without memo_mutex_ held; holding it here would invert the lock order used by
  // set_master_key and could deadlock.
  std::vector<std::uint8_t> master = get_master_key(KEYSTORE_ACCOUNT);
  std::unique_ptr<Botan::KDF> kdf = Botan::KDF::create_or_throw(KDF_ALGORITHM);
  const std::string_view label = build::HKDF_LABEL;
  // HKDF inputs: the master key as secret, the device id as salt, the build label as info, giving
  // 32 bytes per device.
  Botan::secure_vector<std::uint8_t> derived = kdf->derive_key(DEVICE_KEY_SIZE, master.data(), master.size(),
                                                               bytes_of(id), id.size(), bytes_of(label), label.size());
  std::vector<std::uint8_t> key(derived.begin(), derived.end());
  std::lock_guard<std::mutex> lock(memo_mutex_);
  // A master key written meanwhile makes this derivation stale: hand it out once, remember nothing.
  if (generation == secrets_generation_) secrets_[id] = key;
  return key;
}

std::optional<std::string> Keystore::get_encrypted_token(std::string_view device_id) {
  const std::string id(device_id);
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(memo_mutex_);
    auto it = encrypted_.find(id);
    if (it != encrypted_.end()) return it->second;
    // Absence is memoised too: a device with no usable token is looked up in the database only
    // once until the next write.
    generation = encrypted_generation_;
  }
  db::DeviceUser user = db_.get_user_with_device_id(id);
  std::optional<std::string> token;
  // A token counts only when username, fs_url and access_token are all non-empty; otherwise
  // nullopt is memoised.
  if (present(user.username) && present(user.fs_url) && present(user.access_token)) token = user.access_token;
  std::lock_guard<std::mutex> lock(memo_mutex_);
  if (generation == encrypted_generation_) encrypted_[id] = token;
  return token;
}

void Keystore::set_encrypted_token(std::string_view device_id, const std::string& encrypted) {
  // Same pattern as ClearSecrets: the token memo is cleared and its generation bumped even if the
  // database update throws.
  struct ClearTokens {
    Keystore& self;
    ~ClearTokens() {
      std::lock_guard<std::mutex> lock(self.memo_mutex_);
      self.encrypted_.clear();
      ++self.encrypted_generation_;
    }
  } clear_after_write{*this};
  db_.update_user_with_device_id(encrypted, device_id);
}

std::string Keystore::get_access_token(std::string_view device_id) {
  std::optional<std::string> stored = get_encrypted_token(device_id);
  if (!stored) throw KeystoreError(ERR_NOT_FOUND);
  std::vector<std::uint8_t> key = get_secret(device_id);
  std::string token;
  try {
    std::unique_ptr<Botan::AEAD_Mode> cipher = make_cipher(Botan::DECRYPTION, key, device_id);
    const std::string_view text = *stored;
    // Base64 never contains '.', so the first dot separates the nonce from the ciphertext.
    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos) throw std::invalid_argument("no '.' in the stored token");
    Botan::secure_vector<std::uint8_t> nonce = strict_base64_decode(text.substr(0, dot));
    Botan::secure_vector<std::uint8_t> buffer = strict_base64_decode(text.substr(dot + 1));
    cipher->start(nonce);
    cipher->finish(buffer);  // checks the tag
    token.assign(buffer.begin(), buffer.end());
  } catch (const std::exception&) {
    // Malformed layout, bad Base64, a wrong nonce size and a failed tag check all end here.
    throw KeystoreError(ERR_CORRUPTED);
  }
  // Even authenticated plaintext is rejected unless it is valid UTF-8, matching the check made
  // when storing.
  if (!is_utf8(token)) throw KeystoreError(ERR_CORRUPTED);
  return token;
}

void Keystore::set_access_token(std::string_view device_id, std::string_view access_token) {
  // Outside the try, so failures in key retrieval or derivation keep their own exception type
  // instead of becoming KeystoreError.
  std::vector<std::uint8_t> key = get_secret(device_id);
  std::string text;
  try {
    if (!is_utf8(access_token)) throw std::invalid_argument("access token is not UTF-8");
    std::unique_ptr<Botan::AEAD_Mode> cipher = make_cipher(Botan::ENCRYPTION, key, device_id);
    // A fresh random 24-byte nonce on each call; that length makes random nonces usable without
    // tracking them.
    Botan::secure_vector<std::uint8_t> nonce = shared_rng().random_vec(NONCE_SIZE);
    cipher->start(nonce);
    Botan::secure_vector<std::uint8_t> buffer(access_token.begin(), access_token.end());
    cipher->finish(buffer);  // appends the 16-byte tag
    // For a 10-byte token: 32 Base64 characters of nonce, a dot, then 36 characters for the 26
    // bytes of ciphertext and tag.
    text = Botan::base64_encode(nonce) + "." + Botan::base64_encode(buffer);
  } catch (const std::exception&) {
    throw KeystoreError(ERR_CANNOT_UPDATE);
  }
  set_encrypted_token(device_id, text);
}

void Keystore::import_access_tokens() {
  for (const db::UserRow& row : db_.get_all_cfs_users()) {
    // Converted tokens contain '.', which the legacy pattern does not allow, so running the import
    // again skips them.
    if (!row.access_token || !is_legacy_token(*row.access_token)) continue;
    if (!present(row.details)) {
      // Tokens are found by device id only, so this one can never be used or converted.
      log::warn("Plain {!r} access token for {} has no device id and is left as it is", CTX_MAIN, row.username,
                row.fs_url);
      continue;
    }
    try {
      // The row's details field is used as the device id.
      set_access_token(*row.details, *row.access_token);
      log::info("Updated {!r} access token for {}", CTX_MAIN, row.username, row.fs_url);
    } catch (const KeystoreError&) {
      log::exception("Unexpected error while importing {!r} token for {}", CTX_MAIN, row.username, row.fs_url);
    }
  }
}

}  // namespace quildo

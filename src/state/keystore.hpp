// SPDX-License-Identifier: Apache-2.0
// Token keystore: keeps each device's OAuth access token encrypted in the `user` table.
//
// A random 32-byte master key lives in the operating system's credential store (Base64 under the
// service name and the account "vantrel"). Each device id gets its own key, HKDF(SHA-256) of the
// master key with the device id as salt and the build's label as info. A token is sealed with
// XChaCha20-Poly1305 (24-byte random nonce, the device id as associated data) and stored as
// "<Base64 nonce>.<Base64 ciphertext and tag>".
//
// Start-up builds one keystore on the platform's credential store and the database and hands it to
// the parts that read or write tokens. A Keystore object may be used from several threads at once:
// the database serialises its own access, and the memos (derived keys and stored texts per device
// id) sit behind their own mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quildo {

class CredentialStore;
namespace db {
class Database;
}

// A token that cannot be found, decrypted or encrypted. Errors of the credential store and of the
// database are not converted into it: they reach the caller as they are.
class KeystoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Account name of the master key in the credential store.
inline constexpr std::string_view KEYSTORE_ACCOUNT = "vantrel";

class Keystore {
 public:
  // `db` and `store` are owned by the caller and must outlive the keystore.
  Keystore(db::Database& db, CredentialStore& store, std::string service_name);
  Keystore(const Keystore&) = delete;
  Keystore& operator=(const Keystore&) = delete;

  // The clear token of the device. Throws KeystoreError "Access token not found" (no token, or the
  // user row lacks its user name or cloud URL; the master key is not touched then) or "Access
  // token is corrupted" (the stored text cannot be decoded or authenticated).
  std::string get_access_token(std::string_view device_id);
  // Encrypts the token and writes it to every user row of the device. Throws KeystoreError
  // "Cannot update access token" when encryption fails; the stored token is then unchanged.
  void set_access_token(std::string_view device_id, std::string_view access_token);
  // Converts plain tokens left by earlier versions into encrypted ones; logs each row converted
  // and each one that fails, and goes on.
  void import_access_tokens();

  const std::string& get_service_name() const { return service_name_; }
  // The per-device key (32 bytes); creates the master key when the store has none.
  std::vector<std::uint8_t> get_secret(std::string_view device_id);

 private:
  std::vector<std::uint8_t> get_master_key(std::string_view name);
  void set_master_key(std::string_view name, std::string_view value);
  std::optional<std::string> get_encrypted_token(std::string_view device_id);
  void set_encrypted_token(std::string_view device_id, const std::string& encrypted);

  db::Database& db_;
  CredentialStore& store_;
  const std::string service_name_;

  // Serialises reading-or-creating the master key, so that two first uses in this process cannot
  // create two keys.
  std::mutex master_key_mutex_;

  // Memos by device id. A clear bumps the generation, and a value computed before a clear is not
  // remembered after it, so a reader racing a write cannot bring back a stale value.
  std::mutex memo_mutex_;
  std::unordered_map<std::string, std::vector<std::uint8_t>> secrets_;     // guarded by memo_mutex_
  std::uint64_t secrets_generation_ = 0;                                   // guarded by memo_mutex_
  std::unordered_map<std::string, std::optional<std::string>> encrypted_;  // guarded by memo_mutex_
  std::uint64_t encrypted_generation_ = 0;                                 // guarded by memo_mutex_
};

}  // namespace quildo

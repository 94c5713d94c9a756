// SPDX-License-Identifier: Apache-2.0
// CredentialStore: the operating system's store of secrets, reduced to the two operations the
// keystore needs: read and write the secret text kept under (service name, account name).
//
// One implementation per platform, chosen at build time: credential_store_win.cpp (Windows
// Credential Manager, generic credentials), credential_store_mac.cpp (the user's keychain,
// generic passwords) and credential_store_linux.cpp (the Secret Service over D-Bus through
// libsecret, items carrying the attributes "service" and "username"). MemoryCredentialStore keeps
// secrets in the process only, for tests and for callers that bring their own persistence.
//
// Implementations may be used from several threads at once.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace quildo {

// A failure of the store itself: no store on this system or none answering, access refused, an
// error of the store. The message says which store and why.
class CredentialStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret text stored under (service, account), or nullopt when the store holds none.
  // Throws CredentialStoreError when the store cannot be read.
  virtual std::optional<std::string> get(std::string_view service, std::string_view account) = 0;
  // Stores `secret` under (service, account), replacing an earlier one.
  // Throws CredentialStoreError when the store refuses or fails; the earlier secret then stays.
  virtual void set(std::string_view service, std::string_view account, std::string_view secret) = 0;
};

// The store of this platform. Creating it does not contact the store; every get/set does.
std::unique_ptr<CredentialStore> make_platform_credential_store();

// The service name under which this platform's store keeps Quildo's secrets: on macOS the
// application's reverse-domain identifier, elsewhere the local host name of the HTTPS service
// (both settings of the build).
std::string platform_service_name();

// What the user can do when this platform's store cannot be reached (one sentence, for the notice
// at start).
std::string platform_store_remedy();

// Secrets in memory, lost with the object. Thread-safe.
class MemoryCredentialStore : public CredentialStore {
 public:
  std::optional<std::string> get(std::string_view service, std::string_view account) override;
  void set(std::string_view service, std::string_view account, std::string_view secret) override;
  // Number of secrets held.
  std::size_t size() const;

 private:
  mutable std::mutex secrets_mutex_;
  std::map<std::pair<std::string, std::string>, std::string> secrets_;  // (service, account) -> secret
};

}  // namespace quildo

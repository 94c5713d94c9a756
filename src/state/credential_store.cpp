// SPDX-License-Identifier: Apache-2.0
#include "state/credential_store.hpp"

namespace quildo {

std::optional<std::string> MemoryCredentialStore::get(std::string_view service, std::string_view account) {
  std::lock_guard<std::mutex> lock(secrets_mutex_);
  auto it = secrets_.find({std::string(service), std::string(account)});
  if (it == secrets_.end()) return std::nullopt;
  return it->second;
}

void MemoryCredentialStore::set(std::string_view service, std::string_view account, std::string_view secret) {
  std::lock_guard<std::mutex> lock(secrets_mutex_);
  secrets_[{std::string(service), std::string(account)}] = std::string(secret);
}

std::size_t MemoryCredentialStore::size() const {
  std::lock_guard<std::mutex> lock(secrets_mutex_);
  return secrets_.size();
}

}  // namespace quildo

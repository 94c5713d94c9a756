// SPDX-License-Identifier: Apache-2.0
// Crash-report scopes: while a scope is open on a thread, every report raised on that thread
// carries its cloud user (as the report's user name) and the tags "domain" and "device_id". Scopes
// nest; the innermost one counts. A scope belongs to the thread that opened it and ends with its
// guard, so it needs no lock and no service: the endpoints, the monitor and the reporting tasks
// open one around the work of one user.
#pragma once

#include <optional>
#include <string>

namespace quildo {

struct ReportScope {
  std::string username;
  std::string domain;
  std::string device_id;
};

// Closes its scope when it goes out of scope. Must end on the thread that opened it.
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(ReportScope scope);
  ~ScopeGuard();
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
};

// Opens a scope on the calling thread: `auto scope = push_scope(user, domain, device_id);`.
inline ScopeGuard push_scope(std::string username, std::string domain, std::string device_id) {
  return ScopeGuard(ReportScope{std::move(username), std::move(domain), std::move(device_id)});
}

// The innermost scope open on the calling thread; nullopt when none is.
std::optional<ReportScope> current_scope();

}  // namespace quildo

// SPDX-License-Identifier: Apache-2.0
#include "reporting/scope.hpp"

#include <utility>
#include <vector>

namespace quildo {
namespace {
// The scopes open on this thread, innermost last.
thread_local std::vector<ReportScope> t_scopes;
}  // namespace

ScopeGuard::ScopeGuard(ReportScope scope) { t_scopes.push_back(std::move(scope)); }

ScopeGuard::~ScopeGuard() {
  if (!t_scopes.empty()) t_scopes.pop_back();
}

std::optional<ReportScope> current_scope() {
  if (t_scopes.empty()) return std::nullopt;
  return t_scopes.back();
}

}  // namespace quildo

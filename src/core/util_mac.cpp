// SPDX-License-Identifier: Apache-2.0
// The desktop launcher of macOS: open the file; when no application takes it, reveal it in the
// Finder instead.
#include <string>
#include <vector>

namespace quildo::detail {

std::vector<std::vector<std::string>> _launcher_commands(const std::string& path) {
  return {{"open", path}, {"open", "-R", path}};
}

}  // namespace quildo::detail

// SPDX-License-Identifier: Apache-2.0
// The desktop launcher of Linux and other freedesktop systems.
#include <string>
#include <vector>

namespace quildo::detail {

std::vector<std::vector<std::string>> _launcher_commands(const std::string& path) { return {{"xdg-open", path}}; }

}  // namespace quildo::detail

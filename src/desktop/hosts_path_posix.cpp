// SPDX-License-Identifier: Apache-2.0
// The hosts file of macOS, Linux and the other POSIX systems.
#include <ostream>

#include "desktop/hosts_file.hpp"

namespace quildo {

std::string_view hosts_line_end() { return "\n"; }

std::optional<std::filesystem::path> etc_hosts_path(std::ostream& err) {
  return existing_hosts_file("/etc/hosts", err);
}

}  // namespace quildo

// SPDX-License-Identifier: Apache-2.0
// On POSIX systems a symbolic link in an edit folder is never a document of the user's: moving it
// would move a link, not the data.
#include <system_error>

#include "edit/dataguard_platform.hpp"

namespace quildo::dataguard_detail {

std::optional<std::string> platform_temporary_reason(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) return std::string("File is symlink");
  return std::nullopt;
}

}  // namespace quildo::dataguard_detail

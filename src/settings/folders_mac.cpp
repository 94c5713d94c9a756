// SPDX-License-Identifier: Apache-2.0
// Folder layout on macOS: ~/Library/VantrelQuildo, with the downloaded copies in ~/.quildo.
#include <mach-o/dyld.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "settings/folders_platform.hpp"

namespace quildo::folders_detail {

std::filesystem::path config_dir_path(const std::filesystem::path& home) { return home / "Library" / "VantrelQuildo"; }

// The configuration folder is ignored here, so temporary files sit in a hidden folder directly
// under home rather than inside Library.
std::filesystem::path temp_folder_path(const std::filesystem::path& home, const std::filesystem::path&) {
  return home / ".quildo";
}

std::filesystem::path executable_path() {
  // The first call has no buffer and a size of 0, so it fails but writes the length it needs into
  // size; the second call fills a buffer of that length.
  std::uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (::_NSGetExecutablePath(buf.data(), &size) != 0) throw std::runtime_error("cannot find the executable's path");
  // weakly_canonical resolves symbolic links and "." or ".." segments in the part of the path that
  // exists.
  return std::filesystem::weakly_canonical(std::filesystem::path(buf.data()));
}

}  // namespace quildo::folders_detail

// SPDX-License-Identifier: Apache-2.0
// Folder layout on Linux and other systems without a layout of their own: everything under
// ~/VantrelQuildo.
#include <system_error>

#include "settings/folders_platform.hpp"

namespace quildo::folders_detail {

std::filesystem::path config_dir_path(const std::filesystem::path& home) { return home / "VantrelQuildo"; }

std::filesystem::path temp_folder_path(const std::filesystem::path&, const std::filesystem::path& config_dir) {
  return config_dir / "temp";
}

std::filesystem::path executable_path() { return std::filesystem::read_symlink("/proc/self/exe"); }

}  // namespace quildo::folders_detail

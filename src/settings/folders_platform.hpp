// SPDX-License-Identifier: Apache-2.0
// The platform-specific part of the per-user folders, one definition per platform:
// folders_posix.cpp (home folder on POSIX systems), folders_linux.cpp and folders_mac.cpp (folder
// layout), folders_win.cpp (both). Internal to folders.cpp.
#pragma once

#include <filesystem>

namespace quildo::folders_detail {

// The configuration folder for the given home folder, not created.
std::filesystem::path config_dir_path(const std::filesystem::path& home);
// The temporary folder for the given home and configuration folders, not created.
std::filesystem::path temp_folder_path(const std::filesystem::path& home, const std::filesystem::path& config_dir);
// The running executable's own path.
std::filesystem::path executable_path();

}  // namespace quildo::folders_detail

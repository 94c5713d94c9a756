// SPDX-License-Identifier: Apache-2.0
// Per-user folders and the files of the configuration folder.
//
//   configuration folder  macOS: ~/Library/VantrelQuildo
//                         Windows: %USERPROFILE%\AppData\Local\VantrelQuildo (or
//                                  %USERPROFILE%\Application Data\VantrelQuildo without AppData\Local)
//                         others: ~/VantrelQuildo
//   log folder            configuration folder/logs
//   temporary folder      macOS: ~/.quildo; elsewhere configuration folder/temp
//
// The platform-specific part lives in folders_linux.cpp, folders_mac.cpp and folders_win.cpp.
// Every function may be called from any thread; none caches a path, so a change of the home
// folder (tests do this through the environment) takes effect at the next call.
#pragma once

#include <filesystem>
#include <optional>
#include <utility>

namespace quildo {

// The user's home folder: Windows "USERPROFILE" (or "HOME" when that is empty or unset);
// elsewhere "HOME", or the password database's entry of the current user when "HOME" is empty.
// Throws std::runtime_error when none of these gives a folder (the functions below too).
std::filesystem::path get_home_folder();

// Each returns the folder's path; with `create_if_not_exists` the folder is created with all
// missing parents when it does not exist. Creation failures throw std::filesystem::filesystem_error.
std::filesystem::path get_config_dir(bool create_if_not_exists = true);
// Always makes sure the configuration folder exists, whatever `create_if_not_exists` says.
std::filesystem::path get_log_folder(bool create_if_not_exists = true);
std::filesystem::path get_temp_folder(bool create_if_not_exists = true);

// configuration folder / "vantrel_edit.db" (the configuration folder is created when missing).
std::filesystem::path get_db_path();

// True once after the installer ran: when configuration folder / ".done_installation" is a regular
// file it is deleted (a failure to delete is ignored) and true is returned; otherwise false.
bool is_done_installation();

// With the local configuration's `ssl` on: (configuration folder / "cert.txt", configuration
// folder / "pkey.txt"), certificate first. With `ssl` off: nullopt.
std::optional<std::pair<std::filesystem::path, std::filesystem::path>> get_ssl_cert_and_key(bool ssl);

// The folder of the program's read-only data, "../share/quildo" beside the executable's folder
// (where `cmake --install` puts the provisioned certificate material and the tray icon).
std::filesystem::path get_share_folder();

}  // namespace quildo

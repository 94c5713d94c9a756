// SPDX-License-Identifier: Apache-2.0
#include "settings/folders.hpp"

#include <system_error>

#include "settings/folders_platform.hpp"

namespace quildo {

namespace {

// Returns its argument by reference; callers pass a temporary, which lives until the end of the
// return statement, so it is copied into the returned path before it is destroyed.
// create_directories throws filesystem_error on failure.
const std::filesystem::path& ensure(const std::filesystem::path& folder, bool create) {
  if (create) std::filesystem::create_directories(folder);
  return folder;
}

}  // namespace

std::filesystem::path get_config_dir(bool create_if_not_exists) {
  return ensure(folders_detail::config_dir_path(get_home_folder()), create_if_not_exists);
}

std::filesystem::path get_log_folder(bool create_if_not_exists) {
  // The configuration folder is always created first, whatever the flag says.
  return ensure(get_config_dir(true) / "logs", create_if_not_exists);
}

std::filesystem::path get_temp_folder(bool create_if_not_exists) {
  const std::filesystem::path home = get_home_folder();
  // The home folder is handed over too, because some layouts put the temporary folder outside the
  // configuration folder.
  return ensure(folders_detail::temp_folder_path(home, folders_detail::config_dir_path(home)), create_if_not_exists);
}

std::filesystem::path get_db_path() { return get_config_dir() / "vantrel_edit.db"; }

bool is_done_installation() {
  const std::filesystem::path marker = get_config_dir() / ".done_installation";
  std::error_code ec;
  // Any error while checking counts as "no marker", so this never throws.
  if (!std::filesystem::is_regular_file(marker, ec)) return false;
  // The marker means "first start after installation" only once; if it cannot be removed the
  // start-up notice may show again next time, which is harmless.
  std::filesystem::remove(marker, ec);
  return true;
}

std::optional<std::pair<std::filesystem::path, std::filesystem::path>> get_ssl_cert_and_key(bool ssl) {
  if (!ssl) return std::nullopt;
  const std::filesystem::path dir = get_config_dir();
  return std::make_pair(dir / "cert.txt", dir / "pkey.txt");
}

std::filesystem::path get_share_folder() {
  // For an executable at /opt/q/bin/quildo this gives /opt/q/share/quildo.
  return folders_detail::executable_path().parent_path().parent_path() / "share" / "quildo";
}

}  // namespace quildo

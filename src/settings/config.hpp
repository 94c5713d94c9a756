// SPDX-License-Identifier: Apache-2.0
// The local configuration: configuration folder / "config.txt", an INI file read once per process.
//
// The file's lines before any "[section]" belong to the section "global"; only that section (and
// "DEFAULT", whose keys count for every section) is used. A file that cannot be read or parsed, or
// that holds one value breaking its rule, is set aside whole: the failure is logged at error level
// (tag CTX_UTIL) and every key takes its default. A missing file gives the defaults silently.
//
// Start-up reads the file once (load_local_config) and hands each part what it needs of it; no part
// below start-up reads it. The functions may be called from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "settings/folders.hpp"

namespace quildo {

struct LocalConfig {
  std::string server;  // default: the build's DEFAULT_SERVER
  bool development = false;
  bool ssl = true;
  std::optional<std::string> proxy_host;  // a proxy is used only when both proxy keys are set
  std::optional<long long> proxy_port;
  long long file_delete_max_timeout = 0;    // seconds; default FILE_DELETE_MAX_TIMEOUT
  long long retry_connection_interval = 0;  // seconds; default RETRY_CONNECTION_INTERVAL
  long long cert_update_interval = 0;       // seconds; default CERT_UPDATE_FREQUENCY
  long long cert_update_jitter = 0;         // seconds; default CERT_UPDATE_JITTER
  bool domain_cau_check = false;
  std::optional<std::vector<std::string>> domains;

  bool operator==(const LocalConfig&) const = default;
};

// Every key at its default.
LocalConfig default_local_config();

// Reads `file` now, logging any failure as described above; the defaults when the file is
// missing or set aside.
LocalConfig read_local_config(const std::filesystem::path& file);

// Reads get_config_dir() / "config.txt" now, like read_local_config.
LocalConfig load_local_config();

}  // namespace quildo

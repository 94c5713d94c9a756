// SPDX-License-Identifier: Apache-2.0
// config.txt as the program reads it at start: any bytes give a configuration (the defaults when
// the file is set aside), never an exception; the INI reader alone refuses only with its errors.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "settings/config.hpp"
#include "settings/ini.hpp"

namespace {

// One file, rewritten for every input, in a folder of this process that goes when the run ends.
struct ConfigFile {
  std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "quildo-config-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  std::filesystem::path file = folder / "config.txt";
  ~ConfigFile() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const quildo::IniDocument doc = quildo::IniDocument::parse(text, "config.txt", "global");
    (void)doc.items("global");
  } catch (const quildo::IniError&) {
  }
  static const ConfigFile config_file;
  {
    std::ofstream out(config_file.file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) std::abort();
  }
  const quildo::LocalConfig config = quildo::read_local_config(config_file.file);
  // Numbers are runs of digits without a sign: no setting ever reads as negative.
  for (const long long n : {config.proxy_port.value_or(0), config.file_delete_max_timeout,
                            config.retry_connection_interval, config.cert_update_interval, config.cert_update_jitter}) {
    if (n < 0) std::abort();
  }
  return 0;
}

// SPDX-License-Identifier: Apache-2.0
// Home folder and folder layout on Windows: %USERPROFILE%\AppData\Local\VantrelQuildo, or
// %USERPROFILE%\Application Data\VantrelQuildo on systems without AppData\Local.
#include <windows.h>
#include <stdlib.h>

#include <stdexcept>
#include <system_error>

#include "settings/folders.hpp"
#include "settings/folders_platform.hpp"

namespace quildo {

std::filesystem::path get_home_folder() {
  // The wide-character environment keeps user names outside the ANSI code page intact.
  for (const wchar_t* name : {L"USERPROFILE", L"HOME"}) {
    const wchar_t* value = ::_wgetenv(name);
    if (value != nullptr && *value != L'\0') return std::filesystem::path(value);
  }
  throw std::runtime_error("cannot determine the home folder: neither USERPROFILE nor HOME is set");
}

namespace folders_detail {

std::filesystem::path config_dir_path(const std::filesystem::path& home) {
  const std::filesystem::path local = home / "AppData" / "Local";
  std::error_code ec;
  if (std::filesystem::is_directory(local, ec)) return local / "VantrelQuildo";
  return home / "Application Data" / "VantrelQuildo";
}

std::filesystem::path temp_folder_path(const std::filesystem::path&, const std::filesystem::path& config_dir) {
  return config_dir / "temp";
}

std::filesystem::path executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "GetModuleFileNameW");
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace folders_detail

}  // namespace quildo

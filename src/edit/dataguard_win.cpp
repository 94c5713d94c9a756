// SPDX-License-Identifier: Apache-2.0
// On Windows a hidden, system or temporary file is an application's own, whatever its name. An
// attribute set that cannot be read counts as not temporary, so the file is rescued, not lost.
#include <windows.h>

#include <string>
#include <system_error>

#include "const/client_const.hpp"
#include "core/log.hpp"
#include "edit/dataguard.hpp"
#include "edit/dataguard_platform.hpp"

namespace quildo::dataguard_detail {

std::optional<std::string> platform_temporary_reason(const std::filesystem::path& path) {
  const DWORD attrs = ::GetFileAttributesW(path.wstring().c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    log::warn("Cannot get attributes for path {path}: {ex}", CTX_UTIL, log::kw("path", path),
              log::kw("ex", std::system_category().message(static_cast<int>(::GetLastError()))));
    return std::nullopt;
  }
  if ((attrs & WIN_TMP_ATTR_MASK) != 0) return "File attributes: " + std::to_string(attrs);
  return std::nullopt;
}

}  // namespace quildo::dataguard_detail

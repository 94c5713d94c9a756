// SPDX-License-Identifier: Apache-2.0
// The hosts file of Windows: %SystemRoot%\System32\drivers\etc\hosts.
#include <stdlib.h>

#include <ostream>

#include "desktop/hosts_file.hpp"

namespace quildo {

std::string_view hosts_line_end() { return "\r\n"; }

std::optional<std::filesystem::path> etc_hosts_path(std::ostream& err) {
  // The wide-character environment keeps a system folder outside the ANSI code page intact.
  const wchar_t* root = ::_wgetenv(L"SystemRoot");
  const std::filesystem::path system_root = (root != nullptr && *root != L'\0') ? root : L"C:\\Windows";
  return existing_hosts_file(system_root / "System32" / "drivers" / "etc" / "hosts", err);
}

}  // namespace quildo

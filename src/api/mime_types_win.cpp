// SPDX-License-Identifier: Apache-2.0
#include <windows.h>

#include "api/mime_types.hpp"

namespace quildo {
namespace {

std::optional<std::string> read_registry(const std::string& extension) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, extension.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  char value[256];
  DWORD size = sizeof value;
  DWORD type = 0;
  LSTATUS rc = RegQueryValueExA(key, "Content Type", nullptr, &type, reinterpret_cast<LPBYTE>(value), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ || size == 0) return std::nullopt;
  std::string text(value, size);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  // A value that is not a type/subtype pair is a broken registration; ignore it.
  if (text.find('/') == std::string::npos || text.find(' ') != std::string::npos) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> platform_mime_type(std::string_view extension) {
  // One registry read per download: cheap beside the transfer, and a type registered meanwhile
  // counts at once.
  return read_registry(std::string(extension));
}

}  // namespace quildo

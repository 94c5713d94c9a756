// SPDX-License-Identifier: Apache-2.0
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

#include "http_client/os_facts.hpp"
#include "http_client/utils.hpp"

namespace quildo::os_facts {

namespace {

// RtlGetVersion reports the real version (GetVersionEx is subject to manifest compatibility).
bool real_version(OSVERSIONINFOEXW& info) {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
  // ntdll.dll is expected to be loaded already. GetModuleHandleW only looks it up, so nothing
  // needs to be freed.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return false;
  auto fn = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  if (fn == nullptr) return false;
  // The structure is cleared and its size field set before the call. A 0 status means success, and
  // anything else reports failure to the caller.
  info = {};
  info.dwOSVersionInfoSize = sizeof info;
  return fn(&info) == 0;
}

// The release text in the usual naming: "11", "10", "8.1", ..., "2019Server", ...
std::string release_text(const OSVERSIONINFOEXW& v) {
  bool workstation = v.wProductType == VER_NT_WORKSTATION;
  // The build number separates releases that share version 10.0. A workstation at build 22621
  // gives "11". A server at build 19000 gives "2019Server".
  if (v.dwMajorVersion == 10 && v.dwMinorVersion == 0) {
    if (workstation) return v.dwBuildNumber >= 22000 ? "11" : "10";
    if (v.dwBuildNumber >= 20348) return "2022Server";
    if (v.dwBuildNumber >= 17763) return "2019Server";
    return "2016Server";
  }
  if (v.dwMajorVersion == 6) {
    switch (v.dwMinorVersion) {
      case 3:
        return workstation ? "8.1" : "2012ServerR2";
      case 2:
        return workstation ? "8" : "2012Server";
      case 1:
        return workstation ? "7" : "2008ServerR2";
      case 0:
        return workstation ? "Vista" : "2008Server";
    }
  }
  // Versions that match no name fall back to "major.minor", such as "5.1".
  return std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion);
}

std::string narrow(const wchar_t* w) {
  // The length of -1 means w ends at its NUL. The count n includes that terminator, so n <= 1
  // means the text is empty or the conversion failed.
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  // Drops the terminator that the second conversion wrote.
  out.resize(static_cast<std::size_t>(n - 1));
  return out;
}

}  // namespace

WindowsRelease windows_release() {
  WindowsRelease r;
  OSVERSIONINFOEXW v;
  // If the version can't be read, every field stays zero or empty.
  if (!real_version(v)) return r;
  r.product_type = v.wProductType;
  r.major = static_cast<int>(v.dwMajorVersion);
  r.minor = static_cast<int>(v.dwMinorVersion);
  r.build = static_cast<int>(v.dwBuildNumber);
  r.release = release_text(v);
  r.version = std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion) + "." +
              std::to_string(v.dwBuildNumber);
  // For example, service pack major 0 gives "SP0".
  r.service_pack = "SP" + std::to_string(v.wServicePackMajor);
  return r;
}

std::string locale_name() {
  wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
  // A 0 return from GetUserDefaultLocaleName means failure, and the result is "".
  if (GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH) == 0) return {};
  std::string text = narrow(name);  // such as "en-US"
  for (char& c : text) {
    // Hyphens become underscores to match the POSIX form: "en-US" becomes "en_US".
    if (c == '-') c = '_';
  }
  return text;
}

std::string platform_name() { return "Windows"; }

std::string distro() {
  WindowsRelease r = windows_release();
  return r.release + " " + r.version + " " + r.service_pack;
}

std::string node_name() {
  wchar_t name[256] = {};
  // size is the buffer length in characters on input. On failure the result is "".
  DWORD size = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
  return narrow(name);
}

// get_windows_version passes these release numbers through the WIN_VERSIONS table in utils.cpp.
std::string client_os() { return "Windows " + get_windows_version(); }

}  // namespace quildo::os_facts

// SPDX-License-Identifier: Apache-2.0
// Platform on Windows: the open-file test probes the file's folder; the release comes from
// RtlGetVersion (GetVersionEx lies to programs without a compatibility manifest).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include "const/client_const.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"

namespace quildo {

namespace {

struct HandleCloser {
  void operator()(HANDLE h) const noexcept {
    if (h != INVALID_HANDLE_VALUE && h != nullptr) CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

}  // namespace

std::unordered_set<std::string> Platform::list_open_files(const std::string&) { return {}; }

bool Platform::is_file_locked(const std::filesystem::path& path) { return _is_file_locked_probe(path); }

// Windows refuses to open a file that another program holds without shared read and write
// access. Applications keep such handles (or owner files beside the document) while a document
// is open, so any regular file of the folder that cannot be opened marks the document as open.
// Each edit session has a folder of its own, so the folder stands for the document.
bool Platform::_is_file_locked_probe(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path();
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) {
    log::warn("_if_file_locked -> False. Cache dir for {} not found: {}", CTX_UTIL, path, ec.message());
    return false;
  }
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code st_ec;
    if (it->symlink_status(st_ec).type() != std::filesystem::file_type::regular || st_ec) continue;
    HANDLE raw = CreateFileW(it->path().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw == INVALID_HANDLE_VALUE) return true;
    UniqueHandle closer(raw);
  }
  return false;
}

const std::string& Platform::get_name() const {
  static const std::string name = "Windows";
  return name;
}

namespace {

// The version numbers as the kernel reports them (GetVersionEx lies to programs without a
// manifest). False when they cannot be read.
bool kernel_version(RTL_OSVERSIONINFOW& info) {
  using RtlGetVersionFn = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);
  info = RTL_OSVERSIONINFOW{};
  info.dwOSVersionInfoSize = sizeof(info);
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const FARPROC proc = ntdll != nullptr ? GetProcAddress(ntdll, "RtlGetVersion") : nullptr;
  if (proc == nullptr) return false;
  // A FARPROC is the generic function pointer; copying its bits avoids a cast between
  // incompatible function types.
  RtlGetVersionFn fn = nullptr;
  std::memcpy(&fn, &proc, sizeof fn);
  return fn(&info) == 0;
}

// The release as the system reports it, computed once per process.
const std::string& windows_release() {
  static const std::string version = [] {
    RTL_OSVERSIONINFOW info{};
    if (!kernel_version(info)) return std::string();
    const DWORD major = info.dwMajorVersion;
    const DWORD minor = info.dwMinorVersion;
    // The release by its marketing number, as the system names it.
    if (major == 10 && info.dwBuildNumber >= 22000) return std::string("11");
    if (major == 10) return std::string("10");
    if (major == 6 && minor == 3) return std::string("8.1");
    if (major == 6 && minor == 2) return std::string("8");
    if (major == 6 && minor == 1) return std::string("7");
    if (major == 6 && minor == 0) return std::string("Vista");
    return std::to_string(major) + "." + std::to_string(minor);
  }();
  return version;
}

}  // namespace

const std::string& Platform::get_os_version() const { return windows_release(); }

namespace {

std::string machine_name() {
  SYSTEM_INFO info{};
  ::GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "AMD64";
    case PROCESSOR_ARCHITECTURE_ARM64:
      return "ARM64";
    case PROCESSOR_ARCHITECTURE_INTEL:
      return "x86";
    default:
      return "unknown";
  }
}

std::string version_numbers() {
  RTL_OSVERSIONINFOW info{};
  if (!kernel_version(info)) return "unknown";
  return std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
         std::to_string(info.dwBuildNumber);
}

std::string node_name() {
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = sizeof(name);
  return ::GetComputerNameA(name, &size) ? std::string(name, size) : std::string();
}

}  // namespace

std::string get_uname() {
  return "Windows " + node_name() + " " + windows_release() + " " + version_numbers() + " " + machine_name();
}

std::string get_platform_description() {
  return "Windows-" + windows_release() + "-" + version_numbers() + "-" + machine_name();
}

}  // namespace quildo

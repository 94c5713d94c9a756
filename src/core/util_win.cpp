// SPDX-License-Identifier: Apache-2.0
// File helpers of Windows: stat with time repair (creation time as ctime), the long-path form
// and the shell's "open" action.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// shellapi.h needs the declarations of windows.h.
#include <shellapi.h>

#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "const/client_const.hpp"
#include "core/log.hpp"
#include "core/util.hpp"

namespace quildo {

namespace {

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t EPOCH_DIFFERENCE = 116444736000000000LL;
constexpr std::int64_t TICKS_PER_SECOND = 10000000LL;

// The stat mode bits that the C runtime reports for these attributes.
constexpr std::uint32_t MODE_DIR = 0040000;
constexpr std::uint32_t MODE_REG = 0100000;

struct HandleCloser {
  void operator()(HANDLE h) const noexcept {
    if (h != INVALID_HANDLE_VALUE && h != nullptr) CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

UniqueHandle make_handle(HANDLE h) { return UniqueHandle(h == INVALID_HANDLE_VALUE ? nullptr : h); }

[[noreturn]] void throw_last_error(const std::string& what) {
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

std::int64_t filetime_ticks(const FILETIME& ft) {
  ULARGE_INTEGER u;
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  return static_cast<std::int64_t>(u.QuadPart);
}

// Whole seconds since the Unix epoch, truncated toward zero.
std::int64_t filetime_to_unix(const FILETIME& ft) { return (filetime_ticks(ft) - EPOCH_DIFFERENCE) / TICKS_PER_SECOND; }

// True when the time lies below one second after the epoch.
bool below_one_second(const FILETIME& ft) { return filetime_ticks(ft) - EPOCH_DIFFERENCE < TICKS_PER_SECOND; }

FILETIME unix_to_filetime(std::int64_t seconds) {
  ULARGE_INTEGER u;
  u.QuadPart = static_cast<ULONGLONG>(seconds * TICKS_PER_SECOND + EPOCH_DIFFERENCE);
  FILETIME ft;
  ft.dwLowDateTime = u.LowPart;
  ft.dwHighDateTime = u.HighPart;
  return ft;
}

}  // namespace

StatResult sanitized_stat(const std::filesystem::path& path) {
  // Without FILE_FLAG_OPEN_REPARSE_POINT the handle refers to the target of a symbolic link;
  // FILE_FLAG_BACKUP_SEMANTICS lets directories be opened as well.
  UniqueHandle h = make_handle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) throw_last_error("stat " + path.string());
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h.get(), &info)) throw_last_error("stat " + path.string());
  h.reset();

  const bool is_dir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  StatResult r;
  r.mode = is_dir ? (MODE_DIR | 0111) : MODE_REG;
  r.mode |= (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  r.ino = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  r.dev = info.dwVolumeSerialNumber;
  r.nlink = info.nNumberOfLinks;
  r.st_size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);

  // The system's own time, as the file system would stamp the file.
  FILETIME system_now;
  GetSystemTimeAsFileTime(&system_now);
  const std::int64_t now = filetime_to_unix(system_now);
  bool repaired = false;
  auto fix = [&](const FILETIME& t, const char* name) -> std::int64_t {
    if (below_one_second(t)) {
      log::info("Fixing {0} for {1}", CTX_UTIL, name, path);
      repaired = true;
      return now;
    }
    return filetime_to_unix(t);
  };
  r.atime = fix(info.ftLastAccessTime, "atime");
  r.mtime = fix(info.ftLastWriteTime, "mtime");
  r.ctime = fix(info.ftCreationTime, "ctime");

  if (repaired) {
    const FILETIME created = unix_to_filetime(r.ctime);
    const FILETIME accessed = unix_to_filetime(r.atime);
    const FILETIME written = unix_to_filetime(r.mtime);
    if (!is_dir) {
      // A regular file: opened for writing without sharing, so no other program sees the times
      // half-written; all three times are set.
      UniqueHandle w = make_handle(
          CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!w) throw_last_error("cannot write repaired times of " + path.string());
      if (!SetFileTime(w.get(), &created, &accessed, &written)) {
        throw_last_error("cannot write repaired times of " + path.string());
      }
    } else {
      UniqueHandle w = make_handle(CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
      if (!w) throw_last_error("cannot write repaired times of " + path.string());
      if (!SetFileTime(w.get(), nullptr, &accessed, &written)) {
        throw_last_error("cannot write repaired times of " + path.string());
      }
    }
  }
  return r;
}

std::filesystem::path force_unc(const std::filesystem::path& path) {
  static const std::wstring LONG_PREFIX = L"\\\\?\\";
  static const std::wstring UNC_SHARE_PREFIX = L"\\\\";
  std::wstring p = path.wstring();
  if (p.rfind(LONG_PREFIX, 0) == 0) return path;
  // The long form disables the conversion of "/" and of relative parts, so give it a clean
  // absolute path.
  p = std::filesystem::absolute(path).lexically_normal().wstring();
  for (wchar_t& c : p) {
    if (c == L'/') c = L'\\';
  }
  if (p.rfind(LONG_PREFIX, 0) == 0) return p;
  // A share "\\server\share\x" becomes "\\?\UNC\server\share\x".
  if (p.rfind(UNC_SHARE_PREFIX, 0) == 0) return std::filesystem::path(L"\\\\?\\UNC\\" + p.substr(2));
  return std::filesystem::path(LONG_PREFIX + p);
}

std::FILE* fopen_path(const std::filesystem::path& path, const char* mode) {
  // Modes are ASCII ("rb", "ab", ...): widened byte by byte.
  const std::string_view narrow(mode);
  const std::wstring wide_mode(narrow.begin(), narrow.end());
  return ::_wfopen(path.c_str(), wide_mode.c_str());
}

void open_file(const std::filesystem::path& path) {
  // The path is handed to the shell as the file to act on, never as a command line, so no
  // character of it can change what runs.
  const std::wstring target = std::filesystem::absolute(path).wstring();
  HINSTANCE result = ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  const auto code = reinterpret_cast<INT_PTR>(result);
  if (code <= 32) {
    DWORD err = GetLastError();
    if (err == ERROR_SUCCESS) err = (code == SE_ERR_NOASSOC) ? ERROR_NO_ASSOCIATION : ERROR_FILE_NOT_FOUND;
    throw std::system_error(static_cast<int>(err), std::system_category(), "cannot open " + path.string());
  }
}

void set_file_times(const std::filesystem::path& path, std::int64_t atime, std::int64_t mtime) {
  const FILETIME accessed = unix_to_filetime(atime);
  const FILETIME written = unix_to_filetime(mtime);
  UniqueHandle w = make_handle(CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!w) throw_last_error("cannot set the times of " + path.string());
  if (!SetFileTime(w.get(), nullptr, &accessed, &written)) throw_last_error("cannot set the times of " + path.string());
}

}  // namespace quildo

// SPDX-License-Identifier: Apache-2.0
// The profile lock of Windows: the lock file opened without sharing for writing and locked with
// LockFileEx; the system releases both when the process ends.
#include <windows.h>

#include <string>

#include "app/profile_lock.hpp"

namespace quildo {

namespace {

std::optional<long> read_holder(const std::filesystem::path& path) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  char buffer[32] = {};
  DWORD n = 0;
  const BOOL ok = ::ReadFile(file, buffer, sizeof(buffer), &n, nullptr);
  ::CloseHandle(file);
  if (!ok || n == 0) return std::nullopt;
  return parse_lock_holder(std::string_view(buffer, n));
}

}  // namespace

ProfileLock::ProfileLock(const std::filesystem::path& folder) : handle_(-1) {
  const std::filesystem::path path = folder / FILE_NAME;
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    throw ProfileLockError("Cannot open the lock file " + path.string() + ": error " +
                           std::to_string(::GetLastError()));
  }
  // Bytes far beyond the pid text are locked, so readers of the pid are never blocked.
  OVERLAPPED at{};
  at.Offset = 0x10000000;
  if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD err = ::GetLastError();
    ::CloseHandle(file);
    if (err == ERROR_LOCK_VIOLATION) throw ProfileBusy(folder, read_holder(path));
    throw ProfileLockError("Cannot lock " + path.string() + ": error " + std::to_string(err));
  }
  const std::string pid = std::to_string(::GetCurrentProcessId()) + "\n";
  DWORD written = 0;
  ::SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  if (!::SetEndOfFile(file) || !::WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr)) {
    const DWORD err = ::GetLastError();
    ::CloseHandle(file);
    throw ProfileLockError("Cannot write the lock file " + path.string() + ": error " + std::to_string(err));
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
}

ProfileLock::~ProfileLock() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace quildo

// SPDX-License-Identifier: Apache-2.0
// ProfileLock: makes this process the one Quildo of a profile folder. Taken before start-up
// touches any state (logs, database, sweep), held for the life of the object, and released by the
// system when the process ends in any way, so a crash never leaves a stale lock behind. The lock
// file, "quildo.lock" in the profile folder, holds the holder's process id as text.
//
// Not copyable; one object per process. The check of a running instance's answer lives in
// running_instance.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quildo {

// The lock file cannot be created or locked for a reason other than another holder.
class ProfileLockError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Another process holds the lock; `holder` is its id when the lock file names one.
class ProfileBusy : public std::runtime_error {
 public:
  ProfileBusy(std::filesystem::path folder, std::optional<long> holder);
  const std::filesystem::path& folder() const { return folder_; }
  const std::optional<long>& holder() const { return holder_; }

 private:
  std::filesystem::path folder_;
  std::optional<long> holder_;
};

class ProfileLock {
 public:
  // Takes the lock of `folder` (which must exist) without waiting and writes this process's id
  // into the lock file. Throws ProfileBusy when another process holds it, ProfileLockError when
  // the file cannot be opened, locked or written.
  explicit ProfileLock(const std::filesystem::path& folder);
  ~ProfileLock();
  ProfileLock(const ProfileLock&) = delete;
  ProfileLock& operator=(const ProfileLock&) = delete;

  static constexpr const char* FILE_NAME = "quildo.lock";

 private:
  std::intptr_t handle_;  // a file descriptor, or a Windows HANDLE
};

// The process id that a lock file's text names: decimal digits, optionally followed by a line end;
// nullopt for anything else (an empty file, a file still being written, garbage).
std::optional<long> parse_lock_holder(std::string_view text);

}  // namespace quildo

// SPDX-License-Identifier: Apache-2.0
// The profile lock of Linux and macOS: an exclusive flock(2) on the lock file, released by the
// kernel when the descriptor closes (at the process's end whatever ends it).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "app/profile_lock.hpp"

namespace quildo {

namespace {

std::string os_reason(const std::string& what, const std::filesystem::path& path, int err) {
  return what + " " + path.string() + ": " + std::strerror(err);
}

// The holder's id as its lock file names it, read through our own descriptor.
std::optional<long> read_holder(int fd) {
  std::array<char, 32> buffer{};
  const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), 0);
  if (n <= 0) return std::nullopt;
  return parse_lock_holder(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
}

}  // namespace

ProfileLock::ProfileLock(const std::filesystem::path& folder) : handle_(-1) {
  const std::filesystem::path path = folder / FILE_NAME;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw ProfileLockError(os_reason("Cannot open the lock file", path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    const std::optional<long> holder = err == EWOULDBLOCK ? read_holder(fd) : std::nullopt;
    ::close(fd);
    if (err == EWOULDBLOCK) throw ProfileBusy(folder, holder);
    throw ProfileLockError(os_reason("Cannot lock", path, err));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    const int err = errno;
    ::close(fd);
    throw ProfileLockError(os_reason("Cannot write the lock file", path, err));
  }
  handle_ = fd;
}

ProfileLock::~ProfileLock() {
  // Closing releases the lock; the file stays, so a starting instance never races a deletion.
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

}  // namespace quildo

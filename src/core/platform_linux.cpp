// SPDX-License-Identifier: Apache-2.0
// Platform on Linux: open files read straight from /proc/<pid>/fd, facts from uname().
#include <dirent.h>
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "const/client_const.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"
#include "core/util.hpp"

namespace quildo {

namespace {

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// Errors that mean the process is gone or not ours to look at.
bool is_skippable(int err) { return err == ENOENT || err == ESRCH || err == EACCES || err == EPERM; }

bool all_digits(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// True when `canonical` is `folder` itself or lies below it.
bool is_below(std::string_view canonical, std::string_view folder) {
  if (canonical.size() < folder.size() || canonical.compare(0, folder.size(), folder) != 0) return false;
  if (canonical.size() == folder.size()) return true;
  return folder.ends_with('/') || canonical[folder.size()] == '/';
}

bool has_non_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// Cheap test before the full canonical form: the canonical form of an ASCII path is its ASCII
// lower case, so an ASCII path whose lower case does not start with the folder is not below it.
// Any other path (a combining mark may compose with the letter before it) takes the full test.
bool may_be_below(std::string_view raw, std::string_view folder) {
  if (raw.size() >= folder.size()) {
    std::size_t i = 0;
    for (; i < folder.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(raw[i]);
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      if (c != static_cast<unsigned char>(folder[i])) break;
    }
    if (i == folder.size()) return true;
  }
  return has_non_ascii(raw);
}

void log_listing_error(int err, std::string_view what) {
  log::error("OSError occured while listing open files. Original exception: {}", CTX_UTIL,
             std::string(what) + ": " + std::strerror(err));
}

// Adds the open files of one process (its /proc entry `pid`) that lie below `folder`.
void list_process(int proc_fd, const char* pid, const std::string& folder, std::unordered_set<std::string>& out) {
  const std::string fd_dir = std::string(pid) + "/fd";
  int fd = ::openat(proc_fd, fd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (!is_skippable(errno)) log_listing_error(errno, "/proc/" + fd_dir);
    return;
  }
  UniqueDir fds(::fdopendir(fd));
  if (!fds) {
    int err = errno;
    ::close(fd);
    if (!is_skippable(err)) log_listing_error(err, "/proc/" + fd_dir);
    return;
  }
  char target[8192];
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(fds.get());
    if (entry == nullptr) {
      if (errno != 0 && !is_skippable(errno)) log_listing_error(errno, "/proc/" + fd_dir);
      return;
    }
    if (entry->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(::dirfd(fds.get()), entry->d_name, target, sizeof(target));
    // A descriptor closed meanwhile, or a path longer than the kernel reports, is not ours.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof(target)) continue;
    // Sockets, pipes and anonymous inodes ("socket:[...]") are not files.
    if (target[0] != '/') continue;
    std::string_view raw(target, static_cast<std::size_t>(n));
    if (!may_be_below(raw, folder)) continue;
    std::string canonical = canonical_path(raw);
    if (is_below(canonical, folder)) out.insert(std::move(canonical));
  }
}

}  // namespace

std::unordered_set<std::string> Platform::list_open_files(const std::string& canonical_folder) {
  std::unordered_set<std::string> out;
  UniqueDir proc(::opendir("/proc"));
  if (!proc) {
    log_listing_error(errno, "/proc");
    return out;
  }
  const int proc_fd = ::dirfd(proc.get());
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(proc.get());
    if (entry == nullptr) {
      if (errno != 0) log_listing_error(errno, "/proc");
      break;
    }
    if (!all_digits(entry->d_name)) continue;
    list_process(proc_fd, entry->d_name, canonical_folder, out);
  }
  return out;
}

bool Platform::is_file_locked(const std::filesystem::path& path) { return _is_file_locked_listing(path); }

const std::string& Platform::get_name() const {
  static const std::string name;
  return name;
}

const std::string& Platform::get_os_version() const {
  static const std::string version = [] {
    struct utsname u {};
    if (::uname(&u) != 0) return std::string();
    return std::string(u.release);
  }();
  return version;
}

}  // namespace quildo

// SPDX-License-Identifier: Apache-2.0
// Platform on macOS: open files through libproc (the descriptors of every process and the path
// of each vnode), the product version through sysctl.
#include <libproc.h>
#include <sys/proc_info.h>
#include <sys/sysctl.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "const/client_const.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"
#include "core/util.hpp"

namespace quildo {

namespace {

// Processes that exited meanwhile or that this process may not inspect are expected while walking
// every process, so these errors are not logged.
bool is_skippable(int err) { return err == ESRCH || err == EPERM || err == EACCES || err == ENOENT; }

// Matches whole path components only. With folder "/a/Temp", "/a/Temp" and "/a/Temp/x" match but
// "/a/Temp2/x" does not, because the character after the prefix must be '/'. A folder that already
// ends in '/' needs no such check.
bool is_below(std::string_view canonical, std::string_view folder) {
  if (canonical.size() < folder.size() || canonical.compare(0, folder.size(), folder) != 0) return false;
  if (canonical.size() == folder.size()) return true;
  return folder.ends_with('/') || canonical[folder.size()] == '/';
}

void log_listing_error(int err, const std::string& what) {
  log::error("OSError occured while listing open files. Original exception: {}", CTX_UTIL,
             what + ": " + std::strerror(err));
}

void list_process(pid_t pid, const std::string& folder, std::unordered_set<std::string>& out) {
  errno = 0;
  // The first call, given no buffer, only reports the byte size of the descriptor list. errno is
  // cleared first so that a non-positive result with errno still 0 is passed over silently rather
  // than logged.
  int size = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
  if (size <= 0) {
    if (errno != 0 && !is_skippable(errno)) log_listing_error(errno, "pid " + std::to_string(pid));
    return;
  }
  // Room for descriptors opened between the two calls.
  std::vector<proc_fdinfo> fds(static_cast<std::size_t>(size) / sizeof(proc_fdinfo) + 16);
  errno = 0;
  // The second call fills the buffer and returns the number of bytes it actually wrote.
  size = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, fds.data(), static_cast<int>(fds.size() * sizeof(proc_fdinfo)));
  if (size <= 0) {
    if (errno != 0 && !is_skippable(errno)) log_listing_error(errno, "pid " + std::to_string(pid));
    return;
  }
  // The count comes from the bytes returned, not from the vector's size, so unused spare slots are
  // never read.
  const std::size_t count = static_cast<std::size_t>(size) / sizeof(proc_fdinfo);
  for (std::size_t i = 0; i < count; ++i) {
    // Only vnode descriptors carry a file path; sockets, pipes and the like are passed over.
    if (fds[i].proc_fdtype != PROX_FDTYPE_VNODE) continue;
    vnode_fdinfowithpath info{};
    int n = proc_pidfdinfo(pid, fds[i].proc_fd, PROC_PIDFDVNODEPATHINFO, &info, PROC_PIDFDVNODEPATHINFO_SIZE);
    // A descriptor closed meanwhile, or a process gone meanwhile, is skipped.
    if (n != PROC_PIDFDVNODEPATHINFO_SIZE) continue;
    // The length is bounded by the fixed array, so a path without a terminating NUL is never read
    // past its end.
    std::string_view raw(info.pvip.vip_path, strnlen(info.pvip.vip_path, sizeof(info.pvip.vip_path)));
    // Relative or empty paths cannot be compared with the absolute folder prefix and are skipped.
    if (raw.empty() || raw[0] != '/') continue;
    // The file system stores names decomposed; the canonical form composes them again.
    std::string canonical = canonical_path(raw);
    if (is_below(canonical, folder)) out.insert(std::move(canonical));
  }
}

}  // namespace

// Walks every process ID and collects, into one set, each open file under the folder. A file held
// by several descriptors or processes therefore appears once. If the process list cannot be read,
// the error is logged and an empty set is returned.
std::unordered_set<std::string> Platform::list_open_files(const std::string& canonical_folder) {
  std::unordered_set<std::string> out;
  int bytes = proc_listpids(PROC_ALL_PIDS, 0, nullptr, 0);
  if (bytes <= 0) {
    log_listing_error(errno, "proc_listpids");
    return out;
  }
  // Room for processes started between the two calls.
  std::vector<pid_t> pids(static_cast<std::size_t>(bytes) / sizeof(pid_t) + 64);
  bytes = proc_listpids(PROC_ALL_PIDS, 0, pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  if (bytes <= 0) {
    log_listing_error(errno, "proc_listpids");
    return out;
  }
  const std::size_t count = static_cast<std::size_t>(bytes) / sizeof(pid_t);
  for (std::size_t i = 0; i < count; ++i) {
    // Non-positive entries in the PID list are skipped.
    if (pids[i] <= 0) continue;
    list_process(pids[i], canonical_folder, out);
  }
  return out;
}

bool Platform::is_file_locked(const std::filesystem::path& path) { return _is_file_locked_listing(path); }

const std::string& Platform::get_name() const {
  static const std::string name = "Mac";
  return name;
}

const std::string& Platform::get_os_version() const {
  // The version is computed on the first call and kept for the life of the process; the static
  // local makes that first initialisation thread-safe.
  static const std::string version = [] {
    char buf[64] = {};
    std::size_t len = sizeof(buf);
    // A length above 1 means the value holds more than its terminating NUL.
    if (sysctlbyname("kern.osproductversion", buf, &len, nullptr, 0) == 0 && len > 1) {
      return std::string(buf, strnlen(buf, sizeof(buf)));
    }
    // Systems before 10.13.4 have no such key: read the version file of the system.
    std::ifstream in("/System/Library/CoreServices/SystemVersion.plist");
    std::stringstream text;
    text << in.rdbuf();
    const std::string plist = text.str();
    const std::string key = "<key>ProductVersion</key>";
    std::size_t k = plist.find(key);
    if (k == std::string::npos) return std::string();
    std::size_t open = plist.find("<string>", k + key.size());
    // When "<string>" is missing, close is set to npos as well, so the check below returns an
    // empty string.
    std::size_t close = open == std::string::npos ? open : plist.find("</string>", open);
    if (close == std::string::npos) return std::string();
    // 8 is the length of "<string>"; the substring is the text between the opening and closing
    // tags.
    return plist.substr(open + 8, close - open - 8);
  }();
  return version;
}

}  // namespace quildo

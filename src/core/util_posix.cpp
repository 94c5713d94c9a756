// SPDX-License-Identifier: Apache-2.0
// File helpers of Linux and macOS: stat with time repair, long-path form, the desktop launcher.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <system_error>
#include <vector>

#include "const/client_const.hpp"
#include "core/log.hpp"
#include "core/util.hpp"

extern char** environ;

namespace quildo {

namespace detail {
// The launcher commands of this system, tried in order while the previous one exits with a
// non-zero code (util_linux.cpp, util_mac.cpp).
std::vector<std::vector<std::string>> _launcher_commands(const std::string& path);
}  // namespace detail

namespace {

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// Holds a posix_spawn attribute / file-action object for its lifetime.
class SpawnSetup {
 public:
  SpawnSetup() {
    if (int err = posix_spawnattr_init(&attr_); err != 0) throw_errno(err, "posix_spawnattr_init");
    if (int err = posix_spawn_file_actions_init(&actions_); err != 0) {
      posix_spawnattr_destroy(&attr_);
      throw_errno(err, "posix_spawn_file_actions_init");
    }
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// Starts `argv` (looked up in PATH, no shell) and waits for it. Returns the exit code (128 + the
// signal number when it was killed). Throws std::system_error when it cannot be started.
int run_and_wait(const std::vector<std::string>& argv) {
  SpawnSetup setup;
  // The launched application may live far longer than this process: it must not inherit the
  // listening socket, the database or any other descriptor beyond the standard three, nor
  // a blocked signal mask.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addinherit_np(setup.actions(), fd);
#elif defined(__GLIBC__)
  posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);
#endif
  posix_spawnattr_setflags(setup.attr(), flags);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  posix_spawnattr_setsigmask(setup.attr(), &empty_mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigdefault(setup.attr(), &defaults);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  if (int err = posix_spawnp(&pid, args[0], setup.actions(), setup.attr(), args.data(), environ); err != 0) {
    throw_errno(err, "cannot start " + argv[0]);
  }
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, 0) >= 0) break;
    if (errno == EINTR) continue;
    // Somebody reaps children for us (SIGCHLD ignored): the launcher ran, its code is unknown.
    return 0;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 0;
}

}  // namespace

StatResult sanitized_stat(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw_errno(errno, "stat " + path.string());
  }
  StatResult r;
  r.mode = static_cast<std::uint32_t>(st.st_mode);
  r.ino = static_cast<std::uint64_t>(st.st_ino);
  r.dev = static_cast<std::uint64_t>(st.st_dev);
  r.nlink = static_cast<std::uint64_t>(st.st_nlink);
  r.uid = static_cast<std::uint32_t>(st.st_uid);
  r.gid = static_cast<std::uint32_t>(st.st_gid);
  r.st_size = static_cast<std::int64_t>(st.st_size);

#if defined(__APPLE__)
  const struct timespec& at = st.st_atimespec;
  const struct timespec& mt = st.st_mtimespec;
  const struct timespec& ct = st.st_ctimespec;
#else
  const struct timespec& at = st.st_atim;
  const struct timespec& mt = st.st_mtim;
  const struct timespec& ct = st.st_ctim;
#endif
  // The system's own time, as the file system would stamp the file.
  const auto now = static_cast<std::int64_t>(::time(nullptr));
  bool repaired = false;
  // A time below one second (the epoch, or before it) is taken as unset.
  auto fix = [&](const struct timespec& t, const char* name) -> std::int64_t {
    if (t.tv_sec < 1) {
      log::info("Fixing {0} for {1}", CTX_UTIL, name, path);
      repaired = true;
      return now;
    }
    return static_cast<std::int64_t>(t.tv_sec);
  };
  r.atime = fix(at, "atime");
  r.mtime = fix(mt, "mtime");
  r.ctime = fix(ct, "ctime");

  if (repaired) {
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(r.atime);
    times[0].tv_nsec = 0;
    times[1].tv_sec = static_cast<time_t>(r.mtime);
    times[1].tv_nsec = 0;
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
      throw_errno(errno, "cannot write repaired times of " + path.string());
    }
  }
  return r;
}

std::filesystem::path force_unc(const std::filesystem::path& path) { return path; }

std::FILE* fopen_path(const std::filesystem::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

void open_file(const std::filesystem::path& path) {
  // An absolute path never starts with "-", so the launcher cannot read it as an option.
  const std::string target = std::filesystem::absolute(path).string();
  const std::vector<std::vector<std::string>> commands = detail::_launcher_commands(target);
  for (std::size_t i = 0; i < commands.size(); ++i) {
    int code = run_and_wait(commands[i]);
    if (code == 0) return;
    if (i + 1 == commands.size()) {
      log::warn("Launcher {0} exited with code {1} for {2!r}", CTX_UTIL, commands[i][0], code, target);
    }
  }
}

void set_file_times(const std::filesystem::path& path, std::int64_t atime, std::int64_t mtime) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(atime);
  times[0].tv_nsec = 0;
  times[1].tv_sec = static_cast<time_t>(mtime);
  times[1].tv_nsec = 0;
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
    throw_errno(errno, "cannot set the times of " + path.string());
}

}  // namespace quildo

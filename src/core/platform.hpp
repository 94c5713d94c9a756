// SPDX-License-Identifier: Apache-2.0
// Platform: the open-file test and the facts about the running system.
//
// On Linux and macOS a file counts as open when any process holds it open. The listing of open
// files is expensive, so one listing serves every caller for `timeout` seconds (10 by default):
// it keeps only the canonical paths (canonical_path of the real path) below the temporary
// folder. On Windows the test probes the file's folder instead: the file counts as open when any
// regular file beside it cannot be opened for shared reading and writing.
//
// Start-up builds one object for the process, on the application's temporary folder, and hands it
// to the edit sessions; tests build their own with a ManualClock and a folder of theirs. All methods are safe to call
// from several threads: the listing and its time are replaced under `listing_mutex_`, so at most one listing is taken
// per window however many callers ask at once. The name, OS version and bitness are computed once per process.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "core/clock.hpp"

namespace quildo {

class Platform {
 public:
  static constexpr double DEFAULT_TIMEOUT = 10;

  // `temp_folder`: the folder whose open files are listed; without one (until set_temp_folder()),
  // a listing holds no file.
  Platform(double timeout, Clock& clock, std::optional<std::filesystem::path> temp_folder = std::nullopt);
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // Lists the open files below `folder` from now on; the next test takes a fresh listing.
  void set_temp_folder(std::filesystem::path folder);

  // True when the local file counts as open in another program. Never throws: processes that
  // cannot be inspected are skipped, other listing errors are logged.
  bool is_file_locked(const std::filesystem::path& path);

  // Takes a new listing when there is none yet or the last one is older than the timeout
  // (POSIX; nothing on Windows).
  void load();

  // "Windows", "Mac" or "".
  const std::string& get_name() const;
  // Windows: the release as the system reports it; macOS: the product version; elsewhere the
  // kernel release.
  const std::string& get_os_version() const;
  // "64bit" or "32bit", by the pointer size of this process.
  const std::string& get_bitness() const;

  double timeout() const { return timeout_; }
  // Clock time (monotonic) of the last listing; nullopt before the first one.
  std::optional<double> last_load() const;
  // A copy of the current listing (canonical paths).
  std::unordered_set<std::string> listing() const;

  // Canonical form of the real path of `path` (symbolic links resolved as far as the path
  // exists), as entries of the listing are written.
  static std::string canonical_real_path(const std::filesystem::path& path);

  // Every file that any process holds open below `canonical_folder` (a canonical_real_path),
  // as canonical paths. Processes that are gone or forbidden are skipped silently; other errors
  // are logged and the process is skipped. POSIX only; empty on Windows.
  static std::unordered_set<std::string> list_open_files(const std::string& canonical_folder);

 private:
  bool _is_file_locked_listing(const std::filesystem::path& path);
  bool _is_file_locked_probe(const std::filesystem::path& path);

  const double timeout_;
  Clock& clock_;
  mutable std::mutex listing_mutex_;  // guards temp_folder_, last_load_ and lsof_
  std::optional<std::filesystem::path> temp_folder_;
  std::optional<double> last_load_;
  std::unordered_set<std::string> lsof_;
};

// The operating system's identification for the start-up banner: system, node name, release,
// version and machine.
std::string get_uname();
// A one-line platform description: system, release, version and machine.
std::string get_platform_description();

}  // namespace quildo

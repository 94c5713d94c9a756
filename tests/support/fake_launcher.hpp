// SPDX-License-Identifier: Apache-2.0
// A stand-in for the desktop's launcher: an "xdg-open" in a private folder that a test puts first
// on PATH. Each call appends one line to a record file: the wall-clock time in nanoseconds since
// the epoch, a blank and the path it was asked to open. It opens nothing and exits 0.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace quildo::testing {

struct LauncherCall {
  std::int64_t at_ns = 0;  // when the launcher ran
  std::string path;        // what it was asked to open
};

class FakeLauncher {
 public:
  FakeLauncher();
  // The folder to put first on PATH.
  const std::filesystem::path& bin_dir() const { return dir_.path(); }
  // PATH with bin_dir() in front of the current one.
  std::string path_env() const;
  std::vector<LauncherCall> calls() const;
  // Waits (real time) until at least `count` calls were recorded.
  bool wait_for_calls(std::size_t count, double timeout_s = 10) const;

 private:
  TempDir dir_;
  std::filesystem::path record_;
};

}  // namespace quildo::testing

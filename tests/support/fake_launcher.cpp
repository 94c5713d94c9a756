// SPDX-License-Identifier: Apache-2.0
#include "support/fake_launcher.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace quildo::testing {

// The script appends one line per call, "<nanoseconds since the epoch> <first argument>", to the
// record file.
FakeLauncher::FakeLauncher() : record_(dir_.path() / "calls.txt") {
  const std::filesystem::path script = dir_.path() / "xdg-open";
  // The record file's name is fixed in the script, so the launcher needs nothing from the
  // environment of the program that starts it.
  write_file(script, "#!/bin/sh\nprintf '%s %s\\n' \"$(date +%s%N)\" \"$1\" >> '" + record_.string() + "'\nexit 0\n");
  // The owner gets execute permission, so the script can run as xdg-open.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec);
}

std::string FakeLauncher::path_env() const {
  const char* path = std::getenv("PATH");
  // bin_dir() goes first, so its xdg-open wins over any other one on PATH. With PATH unset,
  // /usr/bin:/bin follows it.
  return bin_dir().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

std::vector<LauncherCall> FakeLauncher::calls() const {
  std::vector<LauncherCall> out;
  std::ifstream in(record_);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t blank = line.find(' ');
    // Lines without a blank are skipped. std::stoll throws if the time field is not a number.
    if (blank == std::string::npos) continue;
    out.push_back(LauncherCall{std::stoll(line.substr(0, blank)), line.substr(blank + 1)});
  }
  return out;
}

bool FakeLauncher::wait_for_calls(std::size_t count, double timeout_s) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (std::chrono::steady_clock::now() < deadline) {
    if (calls().size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A last look after the deadline still counts a call that landed during the final sleep.
  return calls().size() >= count;
}

}  // namespace quildo::testing

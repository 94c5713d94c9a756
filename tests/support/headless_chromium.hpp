// SPDX-License-Identifier: Apache-2.0
// Debian's Chromium, headless, driven over the DevTools protocol through its debugging pipe (file
// descriptors 3 and 4, one JSON message per NUL-terminated line). It runs with a throw-away home
// whose private NSS database trusts one CA, so pages under that CA load with verification on, and
// with every host name but the local ones unresolvable, so it reaches nothing off this machine.
//
// Owned by one test thread. The destructor closes the browser and ends its process group.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace quildo::testing {

class HeadlessChromium {
 public:
  // The chromium executable on PATH, or nullopt.
  static std::optional<std::filesystem::path> find();
  // Why the browser tests cannot run here (no chromium, no certutil), or nullopt when they can.
  static std::optional<std::string> missing_tools();

  // Starts the browser trusting `ca_file` (PEM); `local_hosts` are the names it may resolve
  // besides "localhost". Throws std::runtime_error when it does not come up.
  HeadlessChromium(const std::filesystem::path& ca_file, const std::vector<std::string>& local_hosts);
  ~HeadlessChromium();
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  // Opens a tab on `url` and waits until its document has loaded.
  void open(const std::string& url);
  // Evaluates `expression` in the tab (a promise is awaited) and returns its value; throws
  // std::runtime_error on an exception in the page.
  nlohmann::json evaluate(const std::string& expression);
  // Waits (real time, up to `timeout_s`) until `expression` is true in the tab; the page may
  // navigate meanwhile.
  bool wait_for(const std::string& expression, double timeout_s);
  // A PNG of the tab's viewport.
  void screenshot(const std::filesystem::path& png);
  // What the browser printed (for failure messages).
  std::string output() const;

 private:
  nlohmann::json _call(const std::string& method, nlohmann::json params, bool in_tab = true);

  TempDir home_;
  pid_t pid_ = -1;
  int to_browser_ = -1;
  int from_browser_ = -1;
  std::string pending_;  // bytes read past the last whole message
  long next_id_ = 1;
  std::string session_;  // the tab's session, after open()
};

}  // namespace quildo::testing

// SPDX-License-Identifier: Apache-2.0
// A fake desktop application for the end-to-end tests: a real child process (fake_desktop_app,
// built beside quildo) that opens one file and holds it open, so that quildo's open-file test sees
// it open, and writes, closes, reopens and exits on command. Each command returns once the program
// has carried it out.
//
// Owned by one test thread; not for concurrent use. The destructor ends the program.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/process.hpp"
#include "support/test_support.hpp"

namespace quildo::testing {

class FakeDesktopApp {
 public:
  // Starts the program on `file` and waits until it holds the file open. Throws
  // std::runtime_error when it does not come up within 10 s.
  explicit FakeDesktopApp(const std::filesystem::path& file);
  ~FakeDesktopApp();
  FakeDesktopApp(const FakeDesktopApp&) = delete;
  FakeDesktopApp& operator=(const FakeDesktopApp&) = delete;

  // A save: the file's whole content becomes `text`.
  void write(const std::string& text) { command("write " + text); }
  void append(const std::string& text) { command("append " + text); }
  void close() { command("close"); }
  void reopen() { command("open"); }
  // Ends the program and waits for it.
  void exit();

  pid_t pid() const { return process_->pid(); }

 private:
  // Sends one command line and waits (real time, up to 10 s) for its "done" line; throws
  // std::runtime_error when it fails or does not come.
  void command(const std::string& line);
  std::string output() const;

  TempDir dir_;
  std::filesystem::path fifo_;
  std::filesystem::path output_;
  std::unique_ptr<ChildProcess> process_;
  int control_ = -1;  // the FIFO's write end
  long sent_ = 0;
};

}  // namespace quildo::testing

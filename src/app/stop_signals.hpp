// SPDX-License-Identifier: Apache-2.0
// StopSignals: turns the requests to stop that the system sends a process (SIGTERM from a service
// manager or kill, SIGINT from Ctrl-C; on Windows the console's Ctrl-C, Ctrl-Break and close
// events) into a call of `on_stop` on a thread of its own, named "SIGNALS", so the stop runs as
// ordinary code, never inside a signal handler.
//
// On Linux and macOS the constructor blocks these signals in the calling thread: build the object
// on the main thread before any other thread starts, so that every later thread inherits the mask
// and only the watcher receives them (child processes get an empty mask when they are spawned).
// Each signal calls `on_stop` once, with the signal's name ("SIGTERM", "SIGINT", "CTRL_C", ...);
// the callback decides what a second one means. The destructor stops and joins the watcher.
//
// One object per process; not copyable.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

namespace quildo {

class StopSignals {
 public:
  using OnStop = std::function<void(std::string_view signal_name)>;

  // Throws std::system_error when the signals cannot be routed to the watcher.
  explicit StopSignals(OnStop on_stop);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The platform's watcher (stop_signals_linux.cpp, _mac.cpp, _win.cpp).
  struct Watcher;

 private:
  std::unique_ptr<Watcher> watcher_;
};

}  // namespace quildo

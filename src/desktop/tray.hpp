// SPDX-License-Identifier: Apache-2.0
// The notification-area icon as the rest of the program sees it: something that starts with the
// bus and shows pop-ups. One variant per system, each in its own file:
//   tray_win.cpp    a hidden window with an icon in the notification area, a menu whose default
//                   item is "Quit", balloon pop-ups and the Quit confirmation; its start runs the
//                   window message loop and does not return while the process runs.
//   tray_mac.cpp    pop-ups through the user notification centre once the tray has started.
//   tray_linux.cpp  pop-ups through the desktop's notification service on the session bus.
//   tray_other.cpp  nothing.
// Start-up builds one with make_platform_systray(), hands it to the notification task and puts a
// SystrayPlugin for it on the bus.
//
// start() and stop() run on the threads that publish the bus's start and stop; show_popup() runs
// on the notification task's thread. Each variant guards what those threads share.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace quildo {

class Bus;
class Clock;

// A pop-up that cannot be shown, or a tray that cannot start.
class TrayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Systray {
 public:
  virtual ~Systray() = default;
  // Called on the bus's start, after every other start listener. Raises TrayError when the tray
  // cannot exist at all (no window); an icon the shell refuses is logged, not raised.
  virtual void start() {}
  // Called on the bus's stop.
  virtual void stop() {}
  // Shows one pop-up; raises when the notice cannot be shown (the notification task logs it).
  virtual void show_popup(const std::string& title, const std::string& message) = 0;
};

// A tray that shows nothing and fails nothing.
class NullSystray : public Systray {
 public:
  void show_popup(const std::string&, const std::string&) override {}
};

// The stale-session sweep that the Quit command runs before it asks: the names of the local copies
// that are still open or modified.
using QuitSweep = std::function<std::vector<std::string>()>;

// The tray of this system. `bus` is exited by a confirmed Quit; `sweep` runs on every Quit;
// `clock` times the wait of an early pop-up for the tray's start. All three must outlive the tray.
std::unique_ptr<Systray> make_platform_systray(Bus& bus, QuitSweep sweep, Clock& clock);

// A one-way flag that the tray's start sets and that an early pop-up waits for. Safe from any
// thread.
class StartedEvent {
 public:
  explicit StartedEvent(Clock& clock) : clock_(clock) {}
  void set();
  // True once set; otherwise waits up to `seconds` of the clock for it.
  bool wait(double seconds);

 private:
  Clock& clock_;
  std::recursive_mutex started_mutex_;  // guards started_
  std::condition_variable_any started_cv_;
  bool started_ = false;
};

}  // namespace quildo

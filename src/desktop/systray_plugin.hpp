// SPDX-License-Identifier: Apache-2.0
// SystrayPlugin: puts the tray on the process bus. Its start listener runs the tray's start at
// priority 80, after the background tasks and the HTTPS listener have started, because on Windows
// that start runs the window message loop and does not return while the process runs; the bus's
// exit, from the tray's Quit or from terminate, then ends the process on its own. Its stop
// listener passes the stop on to the tray.
//
// The plug-in keeps references to the bus and the tray, which must outlive it; it unsubscribes
// when destroyed. Safe from any thread.
#pragma once

namespace quildo {

class Bus;
class Systray;

class SystrayPlugin {
 public:
  static constexpr int START_PRIORITY = 80;

  SystrayPlugin(Bus& bus, Systray& tray);
  ~SystrayPlugin();
  SystrayPlugin(const SystrayPlugin&) = delete;
  SystrayPlugin& operator=(const SystrayPlugin&) = delete;

  // Registers start (priority 80) and stop on the bus.
  void subscribe();
  void unsubscribe();

  void start();
  void stop();

 private:
  Bus& bus_;
  Systray& tray_;
};

}  // namespace quildo

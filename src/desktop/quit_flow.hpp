// SPDX-License-Identifier: Apache-2.0
// QuitFlow: what the tray's Quit command does, apart from the window that receives it. A
// WM_COMMAND with the Quit id runs the stale-session sweep, then
//   - forced (lParam CMD_EXIT_PARAM_FORCE, posted by an installer): ends the process at once with
//     status 0, without asking, also while a confirmation is on screen;
//   - otherwise: asks "Do you really want to Quit?" under "Vantrel Quildo Alert", naming the local
//     copies still open; No keeps Quildo running, Yes exits the bus. While one confirmation is on
//     screen a second Quit asks nothing.
// An error anywhere in an unforced quit is logged and Quildo keeps running; a forced quit ends
// the process even when the sweep fails.
//
// Used on the tray's thread only (the window procedure and the confirmation box's own message
// loop run there): not safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "desktop/tray.hpp"

namespace quildo {

struct QuitFlowHooks {
  QuitSweep sweep;
  // Shows the confirmation (title, message) and answers true when the user chose Yes.
  std::function<bool(const std::string&, const std::string&)> confirm;
  // Asks the bus to exit, which stops everything and ends the process.
  std::function<void()> exit_bus;
  // Ends the process at once with status 0 (a test's hook may return).
  std::function<void()> end_process;
};

class QuitFlow {
 public:
  explicit QuitFlow(QuitFlowHooks hooks);

  // The window procedure's WM_COMMAND: the command id is the low word of `wparam`. Answers 0.
  std::intptr_t on_command(std::uintptr_t wparam, std::intptr_t lparam);
  bool message_is_displayed() const { return message_is_displayed_; }

 private:
  void _quit(bool forced);

  QuitFlowHooks hooks_;
  bool message_is_displayed_ = false;
};

// The confirmation's title and message for the local copies still open (`names`, possibly none).
std::string quit_confirmation_title();
std::string quit_confirmation_message(const std::vector<std::string>& names);

}  // namespace quildo

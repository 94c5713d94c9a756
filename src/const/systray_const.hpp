// SPDX-License-Identifier: Apache-2.0
// Constants of the notification-area icon: its Quit command, the forced quit that an installer
// posts, the shell's callback message and the icon file.
#pragma once

#include <cstddef>
#include <string_view>

namespace quildo {

// Command id and text of the one menu item.
inline constexpr unsigned CMD_EXIT_ID = 1000;
inline constexpr std::string_view CMD_EXIT_TXT = "Quit";
// lParam of a WM_COMMAND with CMD_EXIT_ID that quits at once, without asking.
inline constexpr long long CMD_EXIT_PARAM_FORCE = 757766;
// The tray's callback message is WM_USER plus this.
inline constexpr unsigned TRAY_CALLBACK_OFFSET = 20;
// The icon, in the "icons" folder of the program's read-only data (beside the executable, never
// the working directory: a start at login runs in the system folder).
inline constexpr std::string_view TRAY_ICON_FILE = "vantrel_edit_icon.ico";
// Longest wait of a pop-up for the tray's start, in seconds.
inline constexpr double STARTUP_WAIT = 5;
// The most open files named in the Quit confirmation; a longer list would push the box's buttons
// off the screen.
inline constexpr std::size_t MAX_ALERT_FILE_NAMES = 25;

}  // namespace quildo

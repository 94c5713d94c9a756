// SPDX-License-Identifier: Apache-2.0
// The user's Desktop folder as the platform reports it: the XDG desktop directory on Linux and
// other XDG systems (user-dirs.dirs, whose names are localised), the shell's known Desktop folder
// on Windows (it moves under folder redirection and cloud backup), "~/Desktop" on macOS.
//
// One definition per platform: desktop_folder_linux.cpp, desktop_folder_mac.cpp,
// desktop_folder_win.cpp. Nothing is cached, so a changed home folder counts at the next call.
// Safe to call from any thread.
#pragma once

#include <filesystem>

namespace quildo {

// The Desktop folder (not created). Throws std::runtime_error when not even the home folder is
// known.
std::filesystem::path get_desktop_folder();

}  // namespace quildo

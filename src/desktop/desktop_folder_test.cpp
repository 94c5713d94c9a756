// SPDX-License-Identifier: Apache-2.0
#include "desktop/desktop_folder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace quildo {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

#if defined(__linux__)
// The test is built only on Linux. HOME points at a fresh temporary folder, and each case then
// writes or removes home/.config/user-dirs.dirs. The cases rely on the configuration folder being
// home/.config.
TEST(DesktopFolder, XdgDesktopDirectory) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
  struct Case {
    std::string file;  // user-dirs.dirs; "-" when missing
    std::filesystem::path expected;
  };
  // Expected results: "relative" starts with neither "$HOME" nor "/", so the line is rejected and
  // home/Desktop is used. "$HOME/" alone gives the home folder itself. Of two assignments, the
  // later one (b) wins.
  const std::vector<Case> cases = {
      {"-", home / "Desktop"},
      {"# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", home / "Desktop"},
      {"XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n", home / "Bureau"},
      {"XDG_DESKTOP_DIR=\"$HOME/Schreib tisch\"\n", home / "Schreib tisch"},
      {"XDG_DESKTOP_DIR=\"/data/desk\"\n", "/data/desk"},
      {"XDG_DESKTOP_DIR=\"$HOME/\"\n", home.path()},
      {"XDG_DESKTOP_DIR=\"relative\"\n", home / "Desktop"},
      {"XDG_DESKTOP_DIR=\"$HOME/a\"\nXDG_DESKTOP_DIR=\"$HOME/b\"\n", home / "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The folder is removed before each case so a file from the previous case cannot leak in; "-"
    // leaves it missing.
    std::filesystem::remove_all(home / ".config");
    if (c.file != "-") {
      std::filesystem::create_directories(home / ".config");
      write_file(home / ".config" / "user-dirs.dirs", c.file);
    }
    EXPECT_EQ(get_desktop_folder(), c.expected);
  }

  TempDir config;
  // home/.config still holds the last case's file, which would give home/b. Expecting Escritorio
  // therefore shows that an absolute XDG_CONFIG_HOME takes precedence.
  ScopedEnv x2("XDG_CONFIG_HOME", config.path().string());
  write_file(config / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Escritorio\"\n");
  EXPECT_EQ(get_desktop_folder(), home / "Escritorio");
}
#endif

}  // namespace
}  // namespace quildo

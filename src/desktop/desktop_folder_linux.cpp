// SPDX-License-Identifier: Apache-2.0
// The XDG desktop directory: XDG_DESKTOP_DIR of user-dirs.dirs in the XDG configuration folder
// ($XDG_CONFIG_HOME, else ~/.config), the way xdg-user-dirs writes it: a line
// XDG_DESKTOP_DIR="$HOME/Bureau" or with an absolute path. A missing file, line or usable value
// gives ~/Desktop.
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/desktop_folder.hpp"
#include "settings/folders.hpp"

namespace quildo {
namespace {

// user-dirs.dirs is a few lines; a longer file is not read past this.
constexpr std::size_t MAX_USER_DIRS_SIZE = 65536;

std::filesystem::path xdg_config_home(const std::filesystem::path& home) {
  if (const char* v = std::getenv("XDG_CONFIG_HOME"); v != nullptr && v[0] == '/') return v;
  return home / ".config";
}

// The value of XDG_DESKTOP_DIR in `line`, unquoted and unescaped, with "$HOME" expanded.
std::optional<std::filesystem::path> desktop_from_line(std::string_view line, const std::filesystem::path& home) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  constexpr std::string_view key = "XDG_DESKTOP_DIR";
  if (line.substr(0, key.size()) != key) return std::nullopt;
  line.remove_prefix(key.size());
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (line.empty() || line.front() != '=') return std::nullopt;
  line.remove_prefix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (line.empty() || line.front() != '"') return std::nullopt;
  line.remove_prefix(1);
  std::string value;
  bool closed = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      value.push_back(line[++i]);
    } else if (line[i] == '"') {
      closed = true;
      break;
    } else {
      value.push_back(line[i]);
    }
  }
  if (!closed) return std::nullopt;
  constexpr std::string_view home_var = "$HOME";
  if (std::string_view(value).substr(0, home_var.size()) == home_var) {
    std::string rest = value.substr(home_var.size());
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    // "$HOME/" alone means the desktop is the home folder itself.
    return rest.empty() ? home : home / rest;
  }
  if (!value.empty() && value.front() == '/') return std::filesystem::path(value);
  return std::nullopt;
}

}  // namespace

std::filesystem::path get_desktop_folder() {
  const std::filesystem::path home = get_home_folder();
  std::ifstream in(xdg_config_home(home) / "user-dirs.dirs");
  std::string line;
  std::size_t read = 0;
  std::optional<std::filesystem::path> desktop;
  while (in && read < MAX_USER_DIRS_SIZE && std::getline(in, line)) {
    read += line.size() + 1;
    if (!line.empty() && line.front() == '#') continue;
    // The last assignment counts, as when the file is sourced by a shell.
    if (std::optional<std::filesystem::path> found = desktop_from_line(line, home)) desktop = std::move(found);
  }
  return desktop ? desktop->lexically_normal() : home / "Desktop";
}

}  // namespace quildo

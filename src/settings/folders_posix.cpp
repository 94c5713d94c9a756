// SPDX-License-Identifier: Apache-2.0
// The home folder on POSIX systems.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "settings/folders.hpp"

namespace quildo {

std::filesystem::path get_home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return found->pw_dir;
  }
  // A relative path would scatter the user's files over whatever the working folder is.
  throw std::runtime_error("cannot determine the home folder: HOME is not set and the user has no password entry");
}

}  // namespace quildo

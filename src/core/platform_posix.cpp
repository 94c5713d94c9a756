// SPDX-License-Identifier: Apache-2.0
// The start-up banner's platform lines on POSIX systems, from uname(2).
#include <sys/utsname.h>

#include <string>

#include "core/platform.hpp"

namespace quildo {

std::string get_uname() {
  struct utsname u {};
  if (::uname(&u) != 0) return "unknown";
  return std::string(u.sysname) + " " + u.nodename + " " + u.release + " " + u.version + " " + u.machine;
}

std::string get_platform_description() {
  struct utsname u {};
  if (::uname(&u) != 0) return "unknown";
  return std::string(u.sysname) + "-" + u.release + "-" + u.version + "-" + u.machine;
}

}  // namespace quildo

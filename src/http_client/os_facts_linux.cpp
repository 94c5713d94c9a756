// SPDX-License-Identifier: Apache-2.0
#include <sys/utsname.h>

#include "http_client/os_facts.hpp"

namespace quildo::os_facts {

// Off Windows, all the numbers stay zero and all the texts stay empty.
WindowsRelease windows_release() { return {}; }

std::string platform_name() { return "Linux"; }

std::string distro() { return {}; }

std::string client_os() {
  struct utsname u {};
  // If uname fails, the result is "" and not a partial name.
  if (uname(&u) != 0) return {};
  return std::string(u.sysname) + " " + u.release;
}

}  // namespace quildo::os_facts

// SPDX-License-Identifier: Apache-2.0
// Facts shared by the POSIX systems: the locale from the environment and the node name.
#include <sys/utsname.h>

#include <cstdlib>
#include <string_view>

#include "http_client/os_facts.hpp"

namespace quildo::os_facts {

std::string locale_name() {
  // The locale a process would get from setlocale(LC_CTYPE, ""): the first of these that is set.
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(var);
    if (value == nullptr || *value == '\0') continue;
    std::string_view name(value);
    name = name.substr(0, name.find_first_of(".@"));  // drop the encoding and the modifier
    if (name == "C" || name == "POSIX") return {};
    return std::string(name);
  }
  return {};
}

std::string node_name() {
  struct utsname u {};
  if (uname(&u) != 0) return {};
  return u.nodename;
}

}  // namespace quildo::os_facts

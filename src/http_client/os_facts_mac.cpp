// SPDX-License-Identifier: Apache-2.0
#include <sys/sysctl.h>
#include <sys/utsname.h>

#include <string>

#include "http_client/os_facts.hpp"

namespace quildo::os_facts {

namespace {

std::string sysctl_text(const char* name) {
  std::size_t size = 0;
  // The first call passes a null buffer, so it only reports the size. A failure or a zero size
  // gives "".
  if (sysctlbyname(name, nullptr, &size, nullptr, 0) != 0 || size == 0) return {};
  std::string value(size, '\0');
  if (sysctlbyname(name, value.data(), &size, nullptr, 0) != 0) return {};
  // The reported size counts the terminating NUL. Cutting at the first NUL keeps that NUL out of
  // the text.
  value.resize(value.find('\0') == std::string::npos ? size : value.find('\0'));
  return value;
}

}  // namespace

WindowsRelease windows_release() { return {}; }

std::string platform_name() { return "Mac"; }

std::string distro() {
  struct utsname u {};
  if (uname(&u) != 0) return {};
  return u.release;
}

// If the sysctl fails, the result is "Mac OS X " with a trailing blank.
std::string client_os() { return "Mac OS X " + sysctl_text("kern.osproductversion"); }

}  // namespace quildo::os_facts

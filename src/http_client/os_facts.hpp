// SPDX-License-Identifier: Apache-2.0
// The operating-system facts behind the user agent and the host information, one implementation
// per platform (os_facts_linux.cpp, os_facts_mac.cpp, os_facts_win.cpp). Internal to the HTTP
// client. Every function may be called from any thread.
#pragma once

#include <string>

namespace quildo::os_facts {

// The running Windows system's numbers and texts; all zero and empty off Windows.
struct WindowsRelease {
  int product_type = 0;  // 1 workstation, 2 domain controller, 3 server
  int major = 0;
  int minor = 0;
  int build = 0;
  std::string release;       // such as "10", "11", "2019Server"
  std::string version;       // such as "10.0.19045"
  std::string service_pack;  // such as "SP0"
};
WindowsRelease windows_release();

// The process locale's name as language and territory ("en_US"), "" when unknown.
std::string locale_name();
// "Windows", "Mac" or "Linux".
std::string platform_name();
// Windows: "<release> <version> <service pack>"; macOS: the kernel release; elsewhere "".
std::string distro();
// The machine's network node name.
std::string node_name();
// Windows: "Windows <version name>"; macOS: "Mac OS X <product version>"; elsewhere
// "<kernel name> <kernel release>".
std::string client_os();

}  // namespace quildo::os_facts

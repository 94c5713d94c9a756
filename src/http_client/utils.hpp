// SPDX-License-Identifier: Apache-2.0
// Facts about the running program and machine that outgoing requests and device reports carry:
// the user-agent text, the Windows release name and the host information; and request ids.
//
// All functions are safe from any thread; the user-agent text is computed once per process.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace quildo {

// "Vantrel/<version> (Quildo; <revision>; <locale>; <platform>; <distro>; <bits>; )", built once
// under a once-guard and logged once ("User-Agent: ...", tag UTIL) on first use.
const std::string& get_user_agent_string();

// One row of the Windows release table: the first row that the running system's
// (product type, major, minor, build) equals or exceeds, compared number by number, names it.
struct WinVersion {
  std::string_view name;
  int product_type;  // 1 workstation, 2 domain controller, 3 server
  int major;
  int minor;
  int build;
};
extern const std::array<WinVersion, 15> WIN_VERSIONS;

// The release name for the given numbers, or `release_text` when no row matches.
std::string windows_version_name(int product_type, int major, int minor, int build, std::string_view release_text);
// The running system's Windows release name, such as "11" or "Server 2019" ("" off Windows).
std::string get_windows_version();

struct HostInfo {
  std::string host_name;  // the machine's network node name
  std::string product;    // "VQL"
  std::string client_os;  // "Windows 11", "Mac OS X 14.5", "Linux 6.1.0"
};
HostInfo get_host_info();

// A fresh random (version 4) UUID: 36 lower-case characters in groups 8-4-4-4-12.
std::string make_request_id();

// The locale part of the user agent: `name` when it is non-empty and only letters and "_",
// "en_ZZ" otherwise.
std::string user_agent_locale(std::string_view name);

}  // namespace quildo

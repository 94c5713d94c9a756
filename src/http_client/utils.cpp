// SPDX-License-Identifier: Apache-2.0
#include "http_client/utils.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>
#include <tuple>

#include "const/client_const.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "http_client/os_facts.hpp"
#include "settings/version.hpp"

namespace quildo {

// Rows are compared as tuples, with product type first. For that reason the servers (2) come
// before the workstations (1), and each group is listed newest first.
const std::array<WinVersion, 15> WIN_VERSIONS = {{
    {"Server 2022", 2, 10, 0, 20348},
    {"Server 2019", 2, 10, 0, 17763},
    {"Server 2016", 2, 10, 0, 14393},
    {"Server 2012 R2", 2, 6, 3, 9200},
    {"Server 2012", 2, 6, 2, 9200},
    {"Server 2008 R2 (SP1)", 2, 6, 1, 7601},
    {"Server 2008 R2", 2, 6, 1, 7600},
    {"Server 2008 (SP2)", 2, 6, 0, 6002},
    {"Server 2008", 2, 6, 0, 6001},
    {"11", 1, 10, 0, 22000},
    {"10", 1, 10, 0, 10240},
    {"8.1", 1, 6, 3, 9600},
    {"8", 1, 6, 2, 9200},
    {"7 (SP1)", 1, 6, 1, 7601},
    {"7", 1, 6, 1, 7600},
}};

std::string windows_version_name(int product_type, int major, int minor, int build, std::string_view release_text) {
  auto running = std::make_tuple(product_type, major, minor, build);
  for (const WinVersion& row : WIN_VERSIONS) {
    // The first row that is not above the running tuple wins. A workstation at 10.0.19045 skips
    // every server row and skips "11" (19045 < 22000), so it gets "10". A workstation at 6.1.7601
    // gets "7 (SP1)".
    if (running >= std::make_tuple(row.product_type, row.major, row.minor, row.build)) return std::string(row.name);
  }
  // Tuples below every row fall back to the release text. This includes the all-zero release off
  // Windows, which gives "".
  return std::string(release_text);
}

std::string get_windows_version() {
  os_facts::WindowsRelease r = os_facts::windows_release();
  return windows_version_name(r.product_type, r.major, r.minor, r.build, r.release);
}

// The middle field is always the fixed text "VQL".
HostInfo get_host_info() { return HostInfo{os_facts::node_name(), "VQL", os_facts::client_os()}; }

std::string make_request_id() {
  // Request ids only need to be unique, not secret: a per-thread generator seeded from the
  // system's entropy source.
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    // Eight draws from random_device seed the state more fully than a single 32-bit draw would.
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  std::array<std::uint8_t, 16> bytes{};
  // Two 64-bit draws fill the 16 bytes, least significant byte first within each draw.
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    const std::uint64_t v = generator();
    for (std::size_t j = 0; j < 8; ++j) bytes[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
  }
  return uuid4_text(bytes);
}

std::string user_agent_locale(std::string_view name) {
  // Only ASCII letters and underscores are kept. An empty name, or one with hyphens or dots such
  // as "de-DE", becomes "en_ZZ".
  bool valid = !name.empty();
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_')) valid = false;
  }
  return valid ? std::string(name) : std::string("en_ZZ");
}

namespace {

std::string build_user_agent() {
  // Leading and trailing 'M' characters are stripped from BUILD before it goes into the agent.
  std::string_view revision = BUILD;
  while (!revision.empty() && revision.front() == 'M') revision.remove_prefix(1);
  while (!revision.empty() && revision.back() == 'M') revision.remove_suffix(1);
  // The pointer size of this build decides whether the agent says 64bit or 32bit.
  const char* bits = sizeof(void*) == 8 ? "64bit" : "32bit";
  return "Vantrel/" + get_version_display() + " (Quildo; " + std::string(revision) + "; " +
         user_agent_locale(os_facts::locale_name()) + "; " + os_facts::platform_name() + "; " + os_facts::distro() +
         "; " + bits + "; )";
}

}  // namespace

const std::string& get_user_agent_string() {
  static std::once_flag once;
  static std::string agent;
  // call_once builds and logs the agent on the first call only. Concurrent first callers wait
  // until it is done, and the returned reference then stays valid for the rest of the program.
  std::call_once(once, [] {
    agent = build_user_agent();
    log::info("User-Agent: {}", CTX_UTIL, agent);
  });
  return agent;
}

}  // namespace quildo

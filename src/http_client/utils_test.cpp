// SPDX-License-Identifier: Apache-2.0
#include "http_client/utils.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/log.hpp"
#include "support/test_support.hpp"

namespace quildo {
namespace {

// The release text passed is always "Vista", so a case that equals or exceeds no row, such as
// 6.0.6002 or the all-zero numbers, must come back as that text unchanged; every other case names
// the first row its numbers reach.
TEST(WindowsVersionTest, FirstRowEqualledOrExceeded) {
  struct Case {
    int product_type, major, minor, build;
    std::string name;
  } cases[] = {
      {3, 10, 0, 17763, "Server 2022"},  // a server is above every domain-controller row
      {2, 10, 0, 17763, "Server 2019"},
      {2, 10, 0, 20348, "Server 2022"},
      {2, 6, 1, 7601, "Server 2008 R2 (SP1)"},
      {1, 10, 0, 22631, "11"},
      {1, 10, 0, 19045, "10"},
      {1, 6, 3, 9600, "8.1"},
      {1, 6, 1, 7601, "7 (SP1)"},
      {1, 6, 1, 7600, "7"},
      {1, 6, 0, 6002, "Vista"},  // below every row: the system's own release text
      {0, 0, 0, 0, "Vista"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(windows_version_name(c.product_type, c.major, c.minor, c.build, "Vista"), c.name);
  }
  // This check expects a build off Windows, where the running system's release text is empty and
  // no row can match.
  EXPECT_EQ(get_windows_version(), "") << "off Windows nothing matches and the release text is empty";
}

// Only letters and "_" pass: the space in "English_United States", the "-" in "en-US" and the "@"
// in "sr_RS@latin" each give "en_ZZ", as does the empty name.
TEST(UserAgentTest, LocaleRule) {
  struct Case {
    std::string name, expected;
  } cases[] = {
      {"en_US", "en_US"}, {"de_DE", "de_DE"},       {"", "en_ZZ"}, {"English_United States", "en_ZZ"},
      {"en-US", "en_ZZ"}, {"sr_RS@latin", "en_ZZ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(user_agent_locale(c.name), c.expected);
  }
}

// The log is pointed at a temporary directory at debug level first, so that the one-time
// "User-Agent" line goes to that directory's error.log when this test is the first to build the
// string.
TEST(UserAgentTest, FormatAndLoggedOnce) {
  testing::TempDir logs;
  log::init(logs.path(), log::LEVEL_DEBUG, false);
  const std::string& agent = get_user_agent_string();
  // Two calls that return the same address show that one stored string serves every call.
  EXPECT_EQ(&agent, &get_user_agent_string()) << "computed once";
  log::shutdown();
  // Linux: empty distro, empty model; the locale is whatever the environment says, or en_ZZ.
  std::string bits = sizeof(void*) == 8 ? "64bit" : "32bit";
  EXPECT_TRUE(agent.starts_with("Vantrel/2.4.12.82 (Quildo; 82; ")) << agent;
  EXPECT_TRUE(agent.ends_with("; Linux; ; " + bits + "; )")) << agent;
  std::string error_log = testing::read_file(logs / "error.log");
  // Other tests of this executable may have built it first; when this one did, it is logged once.
  std::size_t first = error_log.find("User-Agent: " + agent);
  // A second "User-Agent: " found after the first one would mean the string was logged twice.
  if (first != std::string::npos) {
    EXPECT_EQ(error_log.find("User-Agent: ", first + 1), std::string::npos);
  }
}

TEST(HostInfoTest, LinuxFields) {
  HostInfo info = get_host_info();
  EXPECT_FALSE(info.host_name.empty());
  EXPECT_EQ(info.product, "VQL");
  EXPECT_TRUE(info.client_os.starts_with("Linux ")) << info.client_os;
}

TEST(RequestIdTest, Version4UuidsNeverRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = make_request_id();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(id[k], '-');
      } else {
        ASSERT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    // Position 14 holds the UUID's version digit and position 19 its variant digit, which for
    // version 4 is one of 8, 9, a or b; any repeat among the 1000 ids makes the set insertion
    // fail.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_TRUE(seen.insert(id).second);
  }
}

}  // namespace
}  // namespace quildo

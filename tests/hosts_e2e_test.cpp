// SPDX-License-Identifier: Apache-2.0
// End-to-end tests of the hosts commands: the installed quildo executable edits a copy of a hosts
// file (QUILDO_TEST_HOSTS_FILE, honoured by development builds only) and ends with its exit code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "build_config.hpp"
#include "support/process.hpp"
#include "support/quildo_service.hpp"
#include "support/test_support.hpp"

namespace quildo::testing {
namespace {

const std::string HOSTNAME = build::LOCAL_HOSTNAME;
const std::string OWN_LINE = "127.0.0.1\t" + HOSTNAME + " # Vantrel Quildo automated entry\n";

struct CommandRun {
  int code;
  std::string console;
};

CommandRun run_quildo(const TempDir& dir, const std::vector<std::string>& args, const std::filesystem::path& hosts) {
  std::vector<std::string> argv = {installed_quildo().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess p(argv, {{"HOME", dir.path().string()}, {"QUILDO_TEST_HOSTS_FILE", hosts.string()}},
                 dir / "console.txt");
  const std::optional<int> code = p.wait(30);
  return CommandRun{code.value_or(-1000), read_file(dir / "console.txt")};
}

TEST(HostsCommands, EditACopyAndEndWithTheirExitCode) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> before;  // none: no such file
    std::string after;
    int code;
    std::string console;
  };
  const std::string odd = "  odd line without address\n";
  const std::vector<Case> cases = {
      {"add",
       {"--add_quildo_hosts"},
       "127.0.0.1   localhost\n" + odd,
       "127.0.0.1\tlocalhost\n" + odd + OWN_LINE,
       0,
       ""},
      {"add when present",
       {"--add_quildo_hosts"},
       "10.0.0.5 " + HOSTNAME + "\n",
       "10.0.0.5\t" + HOSTNAME + "\n",
       0,
       ""},
      {"remove", {"--rm_quildo_hosts", "--log-level", "10"}, odd + OWN_LINE, odd, 0, ""},
      {"add without a file", {"--add_quildo_hosts"}, std::nullopt, "", 1, "WARNING:root:Hosts file does not exist: "},
      {"remove without a file", {"--rm_quildo_hosts"}, std::nullopt, "", 1, "WARNING:root:Hosts file does not exist: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::filesystem::path hosts = dir / "hosts";
    if (c.before) write_file(hosts, *c.before);
    const CommandRun r = run_quildo(dir, c.args, hosts);
    EXPECT_EQ(r.code, c.code) << r.console;
    if (c.before) {
      EXPECT_EQ(read_file(hosts), c.after);
      EXPECT_EQ(r.console, "");
    } else {
      EXPECT_FALSE(std::filesystem::exists(hosts));
      EXPECT_EQ(r.console, c.console + hosts.string() + "\n");
    }
    // The commands set up no logging and no configuration folder.
    EXPECT_FALSE(std::filesystem::exists(dir / "VantrelQuildo"));
  }
}

// The two flags cancel out: the service starts and the hosts file is left alone.
TEST(HostsCommands, BothFlagsStartTheServiceAndLeaveTheFileAlone) {
  TempDir dir;
  const std::string before = "10.1.1.1   a   # untouched layout\n";
  write_file(dir / "hosts", before);
  QuildoService service;
  ASSERT_TRUE(service.start(true, {{"QUILDO_TEST_HOSTS_FILE", (dir / "hosts").string()}},
                            {"--add_quildo_hosts", "--rm_quildo_hosts"}))
      << service.failure();
  EXPECT_EQ(service.call("POST", "/quildo/terminate").status, 200);
  EXPECT_EQ(service.wait(10), std::optional<int>(0)) << service.console();
  EXPECT_EQ(read_file(dir / "hosts"), before);
}

}  // namespace
}  // namespace quildo::testing

// SPDX-License-Identifier: Apache-2.0
#include "app/cli.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "build_config.hpp"
#include "settings/version.hpp"

namespace quildo {
namespace {

// Holds everything one parse produced, so a case can check the exit code, the parsed line and both
// streams together.
struct Parsed {
  std::optional<int> exit_code;
  CommandLine line;
  std::string out;
  std::string err;
};

Parsed parse(std::vector<std::string> args) {
  // The program path is prepended as a real argv[0] would be; only its file name "quildo" shows in
  // the usage line.
  args.insert(args.begin(), "/opt/quildo/bin/quildo");
  Parsed p;
  std::ostringstream out, err;
  p.exit_code = try_parse_command_line(args, p.line, out, err);
  p.out = out.str();
  p.err = err.str();
  return p;
}

TEST(CommandLine, AcceptedArguments) {
  struct Case {
    std::vector<std::string> args;
    int level;
    bool add, rm, install;
  };
  const std::vector<Case> cases = {
      {{}, 20, false, false, false},
      {{"--log-level", "10"}, 10, false, false, false},
      {{"--log-level=40"}, 40, false, false, false},
      {{"--log-level", "10", "--log-level", "30"}, 30, false, false, false},
      {{"--log-level", "-5"}, -5, false, false, false},
      {{"--log-level", " 15 "}, 15, false, false, false},
      {{"--add_quildo_hosts"}, 20, true, false, false},
      {{"--rm_quildo_hosts"}, 20, false, true, false},
      {{"--add_quildo_hosts", "--rm_quildo_hosts"}, 20, true, true, false},
      {{"--install-done", "--log-level", "50"}, 50, false, false, true},
  };
  // Every accepted case must give no exit code and write nothing to either stream.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Parsed p = parse(c.args);
    ASSERT_FALSE(p.exit_code) << p.err;
    EXPECT_EQ(p.line.log_level, c.level);
    EXPECT_EQ(p.line.add_hosts, c.add);
    EXPECT_EQ(p.line.rm_hosts, c.rm);
    EXPECT_EQ(p.line.install_done, c.install);
    EXPECT_EQ(p.out + p.err, "");
  }
}

TEST(CommandLine, RejectedArgumentsPrintUsageAndEndWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Each expected text is searched anywhere in standard error; to_level refusals use the quoted
  // form "invalid int value: '...'", with "1.5" and "0x10" failing on a non-digit and
  // "99999999999" on the int range.
  const std::vector<Case> cases = {
      {{"--bogus"}, "--bogus"},
      {{"stray"}, "stray"},
      {{"--log-level", "abc"}, "argument --log-level: invalid int value: 'abc'"},
      {{"--log-level", "1.5"}, "invalid int value: '1.5'"},
      {{"--log-level", "0x10"}, "invalid int value: '0x10'"},
      {{"--log-level", "99999999999"}, "invalid int value: '99999999999'"},
      {{"--log-level"}, "--log-level"},
      {{"--install-done=yes"}, "--install-done"},
      {{"--version=1"}, "--version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Parsed p = parse(c.args);
    EXPECT_EQ(p.exit_code, 2);
    EXPECT_EQ(p.out, "");
    // The usage line is matched exactly, which pins the option order and the "-h" and "LOG_LEVEL"
    // forms that usage_line builds.
    EXPECT_TRUE(
        p.err.starts_with("usage: quildo [-h] [--log-level LOG_LEVEL] [--add_quildo_hosts] "
                          "[--rm_quildo_hosts] [--install-done] [--version]\nquildo: error: "))
        << p.err;
    EXPECT_NE(p.err.find(c.error), std::string::npos) << p.err;
  }
}

TEST(CommandLine, HelpListsEveryOption) {
  for (const char* flag : {"-h", "--help"}) {
    SCOPED_TRACE(flag);
    // "--bogus" follows the help flag to show that help wins over an unknown option: status 0 and
    // nothing on standard error.
    const Parsed p = parse({flag, "--bogus"});
    EXPECT_EQ(p.exit_code, 0);
    EXPECT_EQ(p.err, "");
    const std::string host = build::LOCAL_HOSTNAME;
    for (const std::string& text :
         {std::string("Start Quildo (default) or run command and exit"), std::string("--log-level"),
          std::string("Logging level"), "Add " + host + " to hosts file", "Remove " + host + " from hosts file",
          std::string("Initial run after install (win only)"), std::string("--add_quildo_hosts"),
          std::string("--rm_quildo_hosts"), std::string("--install-done"), std::string("--version")}) {
      EXPECT_NE(p.out.find(text), std::string::npos) << text << "\n" << p.out;
    }
  }
}

TEST(CommandLine, VersionPrintsTheVersionDisplayAndEndsWithZero) {
  // Each case asks for the version alongside other options and must print only the version line.
  const std::vector<std::vector<std::string>> cases = {
      {"--version"},
      {"--log-level", "10", "--version"},
      {"--version", "--log-level", "loud"},  // the version is asked for; the level is never used
      {"--version", "--add_quildo_hosts"},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Parsed p = parse(args);
    EXPECT_EQ(p.exit_code, 0);
    EXPECT_EQ(p.out, "quildo " + get_version_display() + "\n");
    EXPECT_EQ(p.err, "");
  }
}

// The process-ending entry point, run in a child process.
void run(std::vector<std::string> args) {
  args.insert(args.begin(), "quildo");
  std::vector<char*> argv;
  // The pointers refer into `args`, which lives until the process ends, and the trailing null
  // mirrors the argv a program receives.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  parse_command_line(static_cast<int>(args.size()), argv.data());
  // Status 100 tells the death test that parse_command_line returned instead of ending the
  // process.
  std::exit(100);  // parsed without ending the process
}

TEST(CommandLineDeathTest, ExitCodes) {
  // The threadsafe style re-runs the test binary for each child rather than forking the current
  // process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run({"--help"}), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(run({"--version"}), ::testing::ExitedWithCode(0), "");
  // The third argument is a regular expression matched against the child's standard error, here
  // the start of the usage line.
  EXPECT_EXIT(run({"--unknown"}), ::testing::ExitedWithCode(2), "usage: quildo");
  EXPECT_EXIT(run({"--log-level", "loud"}), ::testing::ExitedWithCode(2), "invalid int value: 'loud'");
  // A valid command line must return, so the child ends only through run's exit with 100.
  EXPECT_EXIT(run({"--log-level", "10", "--install-done"}), ::testing::ExitedWithCode(100), "");
}

}  // namespace
}  // namespace quildo

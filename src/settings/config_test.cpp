// SPDX-License-Identifier: Apache-2.0
#include "settings/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "build_config.hpp"
#include "const/client_const.hpp"
#include "core/log.hpp"
#include "support/test_support.hpp"

namespace quildo {
namespace {

using quildo::testing::read_file;
using quildo::testing::ScopedEnv;
using quildo::testing::TempDir;
using quildo::testing::write_file;

// error.log with the timestamps taken out: "ERROR UTIL  message".
std::string error_log_without_times(const std::filesystem::path& folder) {
  // Returns an empty string when no error.log was written, so a test that expects no errors can
  // compare with "".
  const std::filesystem::path file = folder / "error.log";
  if (!std::filesystem::exists(file)) return {};
  std::string text = read_file(file);
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    // Only a line opening with an upper-case level word and a " [" within its first nine
    // characters loses its bracket: "ERROR [t] UTIL  msg" gives open 5 and close 8, erases from 6
    // up to 10, and leaves "ERROR UTIL  msg". Tab-indented continuation lines such as "\t[line
    // 5]: ..." are kept as they are.
    const std::size_t open = line.find(" [");
    const std::size_t close = line.find("] ");
    if (open != std::string::npos && open <= 8 && close != std::string::npos && line[0] >= 'A' && line[0] <= 'Z') {
      line.erase(open + 1, close + 2 - (open + 1));
    }
    // Every line gets a newline back, even a last line that had none, so expected logs always end
    // in "\n".
    out += line + "\n";
    pos = end + 1;
  }
  return out;
}

// Each test has a home folder of its own and its own error.log.
class LocalConfigTest : public ::testing::Test {
 protected:
  // Each test logs into its own empty folder from the start, so logged() sees only what that test
  // wrote.
  void SetUp() override { log::init(logs_.path(), log::LEVEL_DEBUG, /*capture_stderr=*/false); }
  void TearDown() override { log::shutdown(); }
  // get_config_dir() here creates the configuration folder under the test's HOME, so write_file
  // has a folder to write into.
  std::filesystem::path config_file() { return get_config_dir() / "config.txt"; }
  std::string logged() { return error_log_without_times(logs_.path()); }

  // home_ is declared before home_env_, so HOME names a folder that already exists; members are
  // destroyed in reverse order, so HOME is restored before that folder goes.
  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  TempDir logs_;
};

// The expected error line for every failure wrapped in PARSE_FAILURE, with the two blanks that
// follow the UTIL tag.
std::string parse_failure(const std::filesystem::path& file, const std::string& reason) {
  return "ERROR UTIL  Cannot parse config file " + log::quote(file.string()) + ": " + reason + "\n";
}

TEST_F(LocalConfigTest, DefaultsWithoutAFile) {
  // Nothing is written first, and load_local_config does not create the folder, so the file is
  // missing and the defaults come back without any log entry.
  const LocalConfig c = load_local_config();
  EXPECT_EQ(c.server, build::DEFAULT_SERVER);
  EXPECT_FALSE(c.development);
  EXPECT_TRUE(c.ssl);
  EXPECT_FALSE(c.proxy_host);
  EXPECT_FALSE(c.proxy_port);
  // 12960000 s is 150 days, 1800 s is 30 minutes, 604800 s is one week and 600 s is 10 minutes.
  EXPECT_EQ(c.file_delete_max_timeout, 12960000);
  EXPECT_EQ(c.retry_connection_interval, 1800);
  EXPECT_EQ(c.cert_update_interval, 604800);
  EXPECT_EQ(c.cert_update_jitter, 600);
  EXPECT_FALSE(c.domain_cau_check);
  EXPECT_FALSE(c.domains);
  EXPECT_EQ(c, default_local_config());
  EXPECT_EQ(logged(), "");
}

// Table-driven: a case with no change expects the whole file to be set aside, so the result must
// equal the defaults and the reason must be logged.
TEST_F(LocalConfigTest, FileCases) {
  using Change = std::function<void(LocalConfig&)>;
  struct Case {
    std::string text;
    Change change;       // applied to the defaults: the expected result when the file is accepted
    std::string reason;  // the logged failure when the file is set aside ("" for none)
    bool parse_error = false;
  };
  const std::vector<Case> cases = {
      {"ssl = TRUE\n", [](LocalConfig& c) { c.ssl = true; }, ""},
      {"ssl = no\n", [](LocalConfig& c) { c.ssl = false; }, ""},
      {"ssl = 1\ndevelopment = Yes\ndomain_cau_check = true\n",
       [](LocalConfig& c) { c.development = c.domain_cau_check = true; }, ""},
      {"ssl =\n", nullptr, "'' should be bool"},
      // Anything non-empty but "1", "true" or "yes" is false, an inline "comment" included.
      {"ssl = true # on\n", [](LocalConfig& c) { c.ssl = false; }, ""},
      {"proxy_port = -1\n", nullptr, "'-1' should be a number"},
      {"proxy_port = 80 \n", [](LocalConfig& c) { c.proxy_port = 80; }, ""},
      {"proxy_port = 8o\n", nullptr, "'8o' should be a number"},
      {"proxy_port = 80 # office proxy\n", nullptr, "'80 # office proxy' should be a number"},
      {"proxy_port = +80\n", nullptr, "'+80' should be a number"},
      {"proxy_port = \n", nullptr, "'' should be a number"},
      // A digit run beyond 64 bits is still a number: the largest the setting holds.
      {"proxy_port = 99999999999999999999\n",
       [](LocalConfig& c) { c.proxy_port = std::numeric_limits<long long>::max(); }, ""},
      {"file_delete_max_timeout = 9223372036854775807\ncert_update_interval = 9223372036854775808\n"
       "cert_update_jitter = 000000000000000000000000000000000000000000012\n",
       [](LocalConfig& c) {
         // 9223372036854775807 is exactly the long long maximum; 9223372036854775808 is one above
         // it, and from_chars reports out of range, which to_integer turns into the maximum.
         c.file_delete_max_timeout = c.cert_update_interval = std::numeric_limits<long long>::max();
         // The leading zeros are all digits, so the long run still parses to 12.
         c.cert_update_jitter = 12;
       },
       ""},
      {"proxy_host = proxy.example\nproxy_port = 3128\n",
       [](LocalConfig& c) {
         c.proxy_host = "proxy.example";
         c.proxy_port = 3128;
       },
       ""},
      {"cert_update_interval = 0\ncert_update_jitter = 007\nretry_connection_interval = 60\n"
       "file_delete_max_timeout = 86400\n",
       [](LocalConfig& c) {
         c.cert_update_interval = 0;
         c.cert_update_jitter = 7;
         c.retry_connection_interval = 60;
         c.file_delete_max_timeout = 86400;
       },
       ""},
      {"domains = a.example, b.example\n",
       [](LocalConfig& c) {
         c.domains = std::vector<std::string>{"a.example", "b.example"};
       },
       ""},
      {"domains =\n", [](LocalConfig& c) { c.domains = std::vector<std::string>{""}; }, ""},
      {"domains = a,, b ,\n",
       [](LocalConfig& c) {
         // to_list keeps empty pieces: "a,, b ," splits into "a", "", " b " and "", and trimming
         // gives "b".
         c.domains = std::vector<std::string>{"a", "", "b", ""};
       },
       ""},
      {"domains = a.example,\n    b.example\n",
       [](LocalConfig& c) {
         // The indented line continues the value of domains, and trimming the piece after the
         // comma leaves "b.example".
         c.domains = std::vector<std::string>{"a.example", "b.example"};
       },
       ""},
      {"server =\nproxy_host =\n",
       [](LocalConfig& c) {
         // An empty value is accepted for string keys; proxy_host becomes a set optional that
         // holds "", not nullopt.
         c.server = "";
         c.proxy_host = "";
       },
       ""},
      {"SSL = false\nServer = s.example\nunknown = whatever %% x\n",
       [](LocalConfig& c) {
         // Keys match whatever their case, and a key with no rule is ignored once its value has
         // been interpolated.
         c.ssl = false;
         c.server = "s.example";
       },
       ""},
      {"server = a=b\n", [](LocalConfig& c) { c.server = "a=b"; }, ""},
      {"# comment\n; comment\n\nserver = s.example\n", [](LocalConfig& c) { c.server = "s.example"; }, ""},
      {"proxy_port = 1\nproxy_port = 2\n", [](LocalConfig& c) { c.proxy_port = 2; }, ""},
      {"[DEFAULT]\nserver = d.example\n[other]\nssl = no\n", [](LocalConfig& c) { c.server = "d.example"; }, ""},
      {"host = h.example\nserver = %(host)s\nproxy_host = 100%% %(HOST)s\n",
       [](LocalConfig& c) {
         // Interpolation finds "host" even as %(HOST)s, and "%%" turns into a single "%".
         c.server = "h.example";
         c.proxy_host = "100% h.example";
       },
       ""},
      {"ssl = no\r\ndevelopment = 1\r\n",
       [](LocalConfig& c) {
         c.ssl = false;
         c.development = true;
       },
       ""},
      {"\xEF\xBB\xBFssl = no\n", [](LocalConfig& c) { c.ssl = false; }, ""},
      // Whole file set aside: the valid values before and after a bad one are not used either.
      {"development = 1\nproxy_port = x\nssl = no\n", nullptr, "'x' should be a number"},
      // The first bad value in file order is the one reported.
      {"ssl =\nproxy_port = x\n", nullptr, "'' should be bool"},
      {"server = %(nothing)s\n", nullptr,
       "Bad value substitution: option 'server' in section 'global' contains an interpolation key 'nothing' which "
       "is not a valid option name. Raw value: '%(nothing)s'"},
      {"server = 50%\n", nullptr, "'%' must be followed by '%' or '(', found: '%'"},
      {"ssl = no\n\xFF\xFE = 1\n", nullptr, "the file is not UTF-8 text (invalid byte at offset 9)"},
      {"development = 1\nssl : no\n", nullptr, "[line  3]: 'ssl : no'", true},
  };
  // Each case writes the same config_file over again but logs into a fresh folder of its own, so
  // every expected log holds only that case's lines.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir logs;
    log::init(logs.path(), log::LEVEL_DEBUG, false);
    write_file(config_file(), c.text);
    const LocalConfig got = load_local_config();
    LocalConfig expected = default_local_config();
    if (c.change) c.change(expected);
    EXPECT_EQ(got, expected);
    // Called after load_local_config, so each failure is logged twice; the comparison below counts
    // on that.
    EXPECT_EQ(read_local_config(config_file()), expected);
    std::string expected_log;
    // A parsing error is logged without the "Cannot parse config file" prefix: the parser's
    // message names the file and adds one tab-indented line per bad line.
    if (c.parse_error) {
      expected_log = "ERROR UTIL  Source contains parsing errors: " + log::quote(config_file().string()) + "\n\t" +
                     c.reason + "\n";
    } else if (!c.reason.empty()) {
      expected_log = parse_failure(config_file(), c.reason);
    }
    // Logged once by load_local_config and once by read_local_config.
    EXPECT_EQ(error_log_without_times(logs.path()), expected_log + expected_log);
    // Closes the log before `logs` goes out of scope at the end of this iteration.
    log::shutdown();
  }
}

TEST_F(LocalConfigTest, HostileFilesAreSetAsideAndTheDefaultsApply) {
  // Values that refer to each other 7 times over 9 levels: about 550 bytes that expand to
  // gigabytes. The file is refused at the first value past 64 KiB.
  std::string exploding = "server = %(l9)s\nl0 = 0123456789\n";
  // l0 is 10 bytes and every level repeats the one below it seven times, so l4 expands to 10·7^4 =
  // 24010 bytes and l5 to 10·7^5 = 168070, the first one past 65536. That is why the failure names
  // l5.
  std::string l5_raw;
  for (int level = 1; level <= 9; ++level) {
    std::string raw;
    for (int i = 0; i < 7; ++i) raw += "%(l" + std::to_string(level - 1) + ")s";
    // Kept so that the expected message can quote l5's raw value.
    if (level == 5) l5_raw = raw;
    exploding += "l" + std::to_string(level) + " = " + raw + "\n";
  }
  // Each level line is 48 bytes (5 + 7·6 + 1) and the first two lines are 16 each: 9·48 + 32 =
  // 464.
  ASSERT_LT(exploding.size(), 600u);
  write_file(config_file(), exploding);
  EXPECT_EQ(load_local_config(), default_local_config());
  EXPECT_EQ(logged(), parse_failure(config_file(),
                                    "Value substitution makes option 'l5' in section 'global' longer than 65536 "
                                    "bytes. Raw value: " +
                                        log::quote(l5_raw)));

  // A file far larger than any real configuration is not read at all.
  TempDir logs;
  // A second log folder, so the expected log below holds only the size failure.
  log::init(logs.path(), log::LEVEL_DEBUG, false);
  std::string huge = "ssl = no\n";
  // One byte over the 16 MiB bound, so the file is refused before it is read, and its valid "ssl =
  // no" is never applied.
  huge.resize(16 * 1024 * 1024 + 1, '#');
  write_file(config_file(), huge);
  EXPECT_EQ(read_local_config(config_file()), default_local_config());
  EXPECT_EQ(error_log_without_times(logs.path()),
            parse_failure(config_file(), "the file is larger than 16777216 bytes"));
}

TEST_F(LocalConfigTest, ParseErrorNumbersTheLineOneHigherThanItsPlaceInTheFile) {
  // The fourth line of the file is reported as [line  5] and the seventh as [line  8]; every bad
  // line is listed in a single log entry.
  write_file(config_file(), "ssl = no\n\n# fine\nthis line has no separator\nserver = x\n[s]\nnope\n");
  EXPECT_EQ(load_local_config(), default_local_config());
  EXPECT_EQ(logged(), "ERROR UTIL  Source contains parsing errors: " + log::quote(config_file().string()) +
                          "\n\t[line  5]: 'this line has no separator'\n\t[line  8]: 'nope'\n");
}

TEST_F(LocalConfigTest, UnreadableFileIsSetAside) {
  // status() finds a directory, so load stops before opening anything.
  std::filesystem::create_directories(config_file());  // a folder where the file should be
  EXPECT_EQ(load_local_config(), default_local_config());
  EXPECT_EQ(logged(), parse_failure(config_file(), "it is a folder, not a file"));
}

TEST_F(LocalConfigTest, FileWithoutReadPermissionIsSetAside) {
  // Root can read a file even with no permission bits, so the open would succeed and the test
  // would not hold.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the super-user";
  write_file(config_file(), "ssl = no\n");
  // With no permission bits the open fails with EACCES, whose message is "Permission denied".
  std::filesystem::permissions(config_file(), std::filesystem::perms::none);
  EXPECT_EQ(load_local_config(), default_local_config());
  EXPECT_EQ(logged(), parse_failure(config_file(), "cannot open the file: Permission denied"));
}

}  // namespace
}  // namespace quildo

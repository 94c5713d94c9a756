// SPDX-License-Identifier: Apache-2.0
#include "desktop/hosts_file.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace quildo {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The host name every command case uses; OWN_LINE is the exact line add_qd_hosts_entry writes for
// it in the normalised layout: address, a tab, the name, " # " and the program's comment.
const std::string HOST = "quildo.example.localhost";
const std::string OWN_LINE = "127.0.0.1\t" + HOST + " # Vantrel Quildo automated entry";

// The reference for IPv4: inet_aton answers nonzero for every form it accepts, shortened,
// hexadecimal and octal parts included.
bool system_aton(const std::string& word) {
  in_addr a{};
  return ::inet_aton(word.c_str(), &a) != 0;
}

// The reference for IPv6: inet_pton answers 1 only for a valid AF_INET6 text and 0 for an invalid
// one.
bool system_pton6(const std::string& word) {
  in6_addr a{};
  return ::inet_pton(AF_INET6, word.c_str(), &a) == 1;
}

// The address test must accept exactly the words the C library's parsers accept: a word it takes
// for an address that the resolver would not read turns a line the model cannot represent into a
// rewritten one, and a word it misses leaves the program's own line undetected.
TEST(HostsAddress, AgreesWithTheCLibraryOnChosenWords) {
  // Chosen to sit on the edges of each form: one to five parts, the largest value each part count
  // allows and one past it, hex and octal prefixes, stray dots, signs and blanks; for IPv6 the
  // "::" rules, eight and nine groups, a zone suffix and embedded dotted quads.
  const std::vector<std::string> words = {
      "127.0.0.1",
      "127.1",
      "127.0.1",
      "0x7f.1",
      "0X7F.0.0.1",
      "017700000001",
      "2130706433",
      "0x7f000001",
      "4294967295",
      "4294967296",
      "256.0.0.1",
      "1.256.0.1",
      "1.2.65535",
      "1.2.65536",
      "1.16777215",
      "1.16777216",
      "08.1.1.1",
      "0x",
      "0x.1",
      "1..2",
      "1.2.3.",
      ".1.2.3",
      "1.2.3.4.5",
      "",
      "a",
      "1.2.3.4a",
      "-1.2.3.4",
      "+1",
      " 1",
      "0",
      "00000000000000000000001",
      "99999999999999999999999",
      "0xffffffff",
      "0x100000000",
      "::",
      "::1",
      "1::",
      "1:",
      ":1",
      ":::",
      "1:2:3:4:5:6:7:8",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7::",
      "::1:2:3:4:5:6:7",
      "1::2::3",
      "fe80::1%lo0",
      "::ffff:1.2.3.4",
      "::ffff:1.2.3",
      "::ffff:01.2.3.4",
      "::ffff:1.2.3.256",
      "1:2:3:4:5:6:1.2.3.4",
      "1:2:3:4:5:6:7:1.2.3.4",
      "::1.2.3.4",
      "12345::",
      "abcd::efgh",
      "FFFF::",
      "1:2:3:4:5:6:7:8::",
      "::0:0:0:0:0:0:0:0",
      "::a.2.3.4",
  };
  // Both tests run on every word, so a word of one family must also be refused by the other test
  // wherever the C library refuses it.
  for (const std::string& w : words) {
    // The trace names the word in each failing EXPECT, and EXPECT lets the loop go on, so one run
    // reports every mismatch.
    SCOPED_TRACE("word '" + w + "'");
    EXPECT_EQ(is_ipv4_address(w), system_aton(w));
    EXPECT_EQ(is_ipv6_address(w), system_pton6(w));
  }
}

TEST(HostsAddress, AgreesWithTheCLibraryOnRandomWords) {
  // Only digits, hex letters, the radix markers and both separators, so random words land near
  // valid forms far more often than arbitrary bytes would.
  const std::string alphabet = "0123456789abfxX.:";
  // A fixed seed gives every run the same 200000 words, so a failure can be replayed.
  std::mt19937 rng(18);
  for (int i = 0; i < 200000; ++i) {
    // Lengths 0 to 13, so the empty word is drawn too.
    std::string w(rng() % 14, ' ');
    for (char& c : w) c = alphabet[rng() % alphabet.size()];
    // ASSERT stops at the first mismatch instead of reporting thousands.
    ASSERT_EQ(is_ipv4_address(w), system_aton(w)) << "word '" << w << "'";
    ASSERT_EQ(is_ipv6_address(w), system_pton6(w)) << "word '" << w << "'";
  }
}

TEST(HostsFileModel, LinesComeBackNormalisedOrAsTheyStand) {
  struct Case {
    std::string line;
    std::string written;
    HostsEntry::Type type;
  };
  using T = HostsEntry::Type;
  const std::vector<Case> cases = {
      {"10.1.1.1   a b   #  note", "10.1.1.1\ta b # note", T::IPV4},
      {"10.1.1.1 a #", "10.1.1.1\ta", T::IPV4},
      {"\t127.1\tshort # #two", "127.1\tshort # #two", T::IPV4},
      {"::1 localhost ip6-localhost", "::1\tlocalhost ip6-localhost", T::IPV6},
      {"10.0.0.1 a#tight", "10.0.0.1\ta # tight", T::IPV4},
      {"", "", T::BLANK},
      {" \t ", "", T::BLANK},
      {"  # a comment  ", "  # a comment  ", T::COMMENT},
      {"#", "#", T::COMMENT},
      // Lines the model cannot represent stay exactly as they were.
      {"fe80::1%lo0 localhost", "fe80::1%lo0 localhost", T::UNPARSED},
      {"10.0.0.1", "10.0.0.1", T::UNPARSED},
      {"10.0.0.1   # only a comment", "10.0.0.1   # only a comment", T::UNPARSED},
      {"localhost 127.0.0.1", "localhost 127.0.0.1", T::UNPARSED},
      {"999.1.1.1 x   y", "999.1.1.1 x   y", T::UNPARSED},
      {"\xff\xfe bytes", "\xff\xfe bytes", T::UNPARSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("line '" + c.line + "'");
    // An LF is added so each line must give exactly one entry, and the render with "\n" is
    // compared with the expected line plus that ending.
    const HostsFile file = HostsFile::parse(c.line + "\n");
    ASSERT_EQ(file.entries().size(), 1u);
    EXPECT_EQ(file.entries()[0].type, c.type);
    EXPECT_EQ(file.render("\n"), c.written + "\n");
  }
}

TEST(HostsFileModel, EveryLineEndingEndsALineAndTheWrittenEndingIsTheOneAsked) {
  const HostsFile file = HostsFile::parse("# a\r\n10.0.0.1 x\r\n\r# b\n::1 y");
  EXPECT_EQ(file.entries().size(), 5u);
  EXPECT_EQ(file.render("\n"), "# a\n10.0.0.1\tx\n\n# b\n::1\ty\n");
  EXPECT_EQ(file.render("\r\n"), "# a\r\n10.0.0.1\tx\r\n\r\n# b\r\n::1\ty\r\n");
  // Empty content gives no entries and renders to nothing, not to one empty line.
  EXPECT_EQ(HostsFile::parse("").render("\n"), "");
}

class HostsCommand : public ::testing::Test {
 protected:
  // Every call writes the same path in the fixture's folder, so cases in one loop reuse and
  // overwrite one file.
  std::filesystem::path hosts_with(const std::string& content) {
    const std::filesystem::path p = dir_ / "hosts";
    write_file(p, content);
    return p;
  }

  TempDir dir_;
  std::ostringstream err_;
};

TEST_F(HostsCommand, AddAndRemoveOnCopies) {
  struct Case {
    std::string name;
    bool add;
    std::string before;
    std::string after;
  };
  // Lines parse keeps as they stand: a comment, a blank line, a zoned IPv6 address, a line whose
  // first word is no address and an address without names; both commands must pass them through
  // byte for byte.
  const std::string keep = "# keep me\n\nfe80::1%lo0\tlocalhost\n  weird line ## here\n10.9.9.9\n";
  const std::vector<Case> cases = {
      {"add to a file without the name", true, "127.0.0.1 localhost\n", "127.0.0.1\tlocalhost\n" + OWN_LINE + "\n"},
      {"add to an empty file", true, "", OWN_LINE + "\n"},
      {"add to a last line without ending", true, "::1 a", "::1\ta\n" + OWN_LINE + "\n"},
      {"add where another address has the name", true, "10.0.0.5 other " + HOST + " # mine\n",
       "10.0.0.5\tother " + HOST + " # mine\n"},
      {"add where an IPv6 line has the name", true, "::1  " + HOST + "\n", "::1\t" + HOST + "\n"},
      {"add where only a comment names it", true, "# " + HOST + "\n", "# " + HOST + "\n" + OWN_LINE + "\n"},
      {"add is case-sensitive", true, "10.0.0.5 QUILDO.example.localhost\n",
       "10.0.0.5\tQUILDO.example.localhost\n" + OWN_LINE + "\n"},
      {"add keeps what the model cannot read", true, keep, keep + OWN_LINE + "\n"},
      {"remove the program's line", false, "127.0.0.1 localhost\n" + OWN_LINE + "\n", "127.0.0.1\tlocalhost\n"},
      {"remove every line with the name, other names and all", false,
       "10.0.0.5  a " + HOST + " b # hand\n# c\n::1 " + HOST + "\n127.0.0.1 z\n", "# c\n127.0.0.1\tz\n"},
      {"remove a name that is not there normalises", false, "10.1.1.1   a b   #  note\n", "10.1.1.1\ta b # note\n"},
      {"remove is exact", false, "10.0.0.5 x" + HOST + " " + HOST + "x\n", "10.0.0.5\tx" + HOST + " " + HOST + "x\n"},
      {"remove keeps what the model cannot read", false, keep + OWN_LINE + "\n", keep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case so the last check sees only this case's output.
    err_.str("");
    const std::filesystem::path p = hosts_with(c.before);
    // The ending is passed explicitly so the expectations hold on every platform; the default
    // would be CR LF on Windows.
    const int code = c.add ? add_qd_hosts_entry(p, HOST, err_, "\n") : remove_qd_hosts_entry(p, HOST, err_, "\n");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read_file(p), c.after);
    EXPECT_EQ(err_.str(), "");
  }
}

TEST_F(HostsCommand, AddingTwiceLeavesOneLineAndWindowsEndingsAreKept) {
  const std::filesystem::path p = hosts_with("# hosts\r\n127.0.0.1 localhost\r\n");
  // The second add finds HOST on the line the first one appended and adds nothing, so one own line
  // remains.
  ASSERT_EQ(add_qd_hosts_entry(p, HOST, err_, "\r\n"), 0);
  ASSERT_EQ(add_qd_hosts_entry(p, HOST, err_, "\r\n"), 0);
  EXPECT_EQ(read_file(p), "# hosts\r\n127.0.0.1\tlocalhost\r\n" + OWN_LINE + "\r\n");
  ASSERT_EQ(remove_qd_hosts_entry(p, HOST, err_, "\r\n"), 0);
  EXPECT_EQ(read_file(p), "# hosts\r\n127.0.0.1\tlocalhost\r\n");
}

// In a container /etc/hosts is a mount point: the file is rewritten, never replaced by another.
TEST_F(HostsCommand, TheFileIsWrittenInPlace) {
  // The long name makes the rewritten file shorter than the old one, so the in-place write must
  // cut the tail, or leftover bytes would show through the link.
  const std::filesystem::path p = hosts_with("127.0.0.1 localhost a-rather-long-name-that-goes-away " + HOST + "\n");
  const std::filesystem::path link = dir_ / "link";
  // A hard link shares the inode: reading through it shows what the rewritten inode holds, which
  // would be the old content if the path had been replaced.
  std::filesystem::create_hard_link(p, link);
  struct stat before {};
  ASSERT_EQ(::stat(p.c_str(), &before), 0);
  ASSERT_EQ(remove_qd_hosts_entry(p, HOST, err_, "\n"), 0);
  ASSERT_EQ(add_qd_hosts_entry(p, HOST, err_, "\n"), 0);
  struct stat after {};
  ASSERT_EQ(::stat(p.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // Remove drops the whole first line because HOST is among its names, leaving an empty file to
  // which add appends the own line.
  EXPECT_EQ(read_file(link), OWN_LINE + "\n");
}

TEST_F(HostsCommand, NoFileMeansExitCodeOneAndAWarning) {
  // A missing path and a folder both fail the regular-file check.
  for (const std::filesystem::path& missing : {dir_ / "nothing", dir_.path()}) {
    SCOPED_TRACE(missing.string());
    err_.str("");
    const std::optional<std::filesystem::path> p = existing_hosts_file(missing, err_);
    EXPECT_FALSE(p.has_value());
    EXPECT_EQ(err_.str(), "WARNING:root:Hosts file does not exist: " + missing.string() + "\n");
    EXPECT_EQ(add_qd_hosts_entry(p, HOST, err_), 1);
    EXPECT_EQ(remove_qd_hosts_entry(p, HOST, err_), 1);
  }
  // Neither command creates the file.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "nothing"));
}

TEST_F(HostsCommand, AFileThatCannotBeReadIsNeverRewritten) {
  // Larger than the bound by one byte: refused whole.
  const std::string huge = "# " + std::string(MAX_HOSTS_FILE_BYTES - 2, 'x') + "\n" + "10.0.0.1   " + HOST + "\n";
  const std::filesystem::path p = hosts_with(huge);
  EXPECT_EQ(add_qd_hosts_entry(p, HOST, err_, "\n"), 1);
  EXPECT_EQ(remove_qd_hosts_entry(p, HOST, err_, "\n"), 1);
  // EXPECT_TRUE on == keeps gtest from printing two 16 MiB strings on failure.
  EXPECT_TRUE(read_file(p) == huge);
  // Both refusals write to err_, so the message is looked for anywhere in it.
  EXPECT_NE(err_.str().find("ERROR:root:Hosts file " + p.string() + " left unchanged: it is larger than"),
            std::string::npos)
      << err_.str();

  // A folder opens but does not read.
  err_.str("");
  // The folder path is passed directly, past existing_hosts_file, so it reaches the read step,
  // which must fail before any write.
  EXPECT_EQ(add_qd_hosts_entry(dir_.path(), HOST, err_, "\n"), 1);
  // rfind with position 0 answers 0 only when err_ starts with the text.
  EXPECT_EQ(err_.str().rfind("ERROR:root:Hosts file " + dir_.path().string() + " left unchanged: ", 0), 0u)
      << err_.str();
}

TEST_F(HostsCommand, AFileThatCannotBeOpenedForWritingStaysAsItWas) {
  const std::string before = "10.1.1.1   a   # spaced\n";
  const std::filesystem::path p = hosts_with(before);
  testing::ReadOnlyFile read_only(p);
  if (!read_only.active()) GTEST_SKIP() << "this file system cannot make a file read-only for this user";
  EXPECT_EQ(add_qd_hosts_entry(p, HOST, err_, "\n"), 1);
  EXPECT_EQ(read_file(p), before);
  // Opening for writing fails before a byte is written, so the content stays without any restore.
  EXPECT_EQ(err_.str().rfind("ERROR:root:Cannot write hosts file " + p.string() + ": cannot open it for writing", 0),
            0u)
      << err_.str();
}

// A write that stops half-way (here the file-size limit of the process) puts the old content back.
TEST_F(HostsCommand, AFailedWritePutsTheOldContentBack) {
  const std::string before = "127.0.0.1 localhost\n";
  const std::filesystem::path p = hosts_with(before);
  // Forked so the file-size limit and the ignored signal stay in the child and the test process
  // keeps its own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The old 20 bytes plus 8 gives 28: the new content, with OWN_LINE appended, is longer and its
    // write stops, while the old content still fits and can be put back.
    const rlimit limit{before.size() + 8, before.size() + 8};
    // Codes 90 and 91 tell a setrlimit failure from a wrong result; _exit skips the parent's exit
    // handlers and test teardown in the child.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(90);
    std::ostringstream err;
    const int code = add_qd_hosts_entry(p, HOST, err, "\n");
    const bool said = err.str().find("the old content is back") != std::string::npos;
    ::_exit(code == 1 && said ? 0 : 91);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal fails here rather than passing on a meaningless status.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(p), before);
}

}  // namespace
}  // namespace quildo

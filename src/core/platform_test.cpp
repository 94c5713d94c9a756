// SPDX-License-Identifier: Apache-2.0
#include "core/platform.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/util.hpp"
#include "support/test_support.hpp"

// Passed to posix_spawn so that the shell inherits this process's environment.
extern char** environ;

namespace quildo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// A child process (a shell) that holds the given files open until it is destroyed.
class ChildHoldingFiles {
 public:
  // Each file i is opened read-only on descriptor 3+i by "exec N<\"$i+1\"". The paths are passed
  // as positional arguments after "sh" (which becomes $0), so the script needs no quoting of them.
  // The shell then prints "ready" and blocks reading its stdin.
  explicit ChildHoldingFiles(const std::vector<fs::path>& files) {
    int to_child[2];
    int from_child[2];
    // O_CLOEXEC keeps these pipe ends out of the child, apart from the two copies that dup2 places
    // on stdin and stdout.
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::string script;
    int fd = 3;
    for (std::size_t i = 0; i < files.size(); ++i) {
      script += "exec " + std::to_string(fd++) + "<\"$" + std::to_string(i + 1) + "\" || exit 1\n";
    }
    script += "echo ready\nread line\n";
    std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh"};
    for (const fs::path& f : files) argv.push_back(f.string());
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    int err = posix_spawn(&pid_, "/bin/sh", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    // The parent keeps only the write end of the shell's stdin; closing it in stop() gives the
    // shell's read an end-of-file.
    to_child_ = to_child[1];
    if (err != 0) {
      ::close(from_child[0]);
      throw std::runtime_error("posix_spawn failed");
    }
    // Wait until the shell has opened every file.
    char buf[16] = {};
    // One blocking read waits for "ready". If the shell exits because a file failed to open, the
    // read returns 0 and ready_ stays false.
    ssize_t n = ::read(from_child[0], buf, sizeof(buf));
    ::close(from_child[0]);
    ready_ = n > 0 && std::string(buf, static_cast<std::size_t>(n)).starts_with("ready");
  }
  ~ChildHoldingFiles() { stop(); }
  ChildHoldingFiles(const ChildHoldingFiles&) = delete;
  ChildHoldingFiles& operator=(const ChildHoldingFiles&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }

  // Lets the shell read end-of-file and exit, and reaps it.
  void stop() {
    // Both handles are reset to -1, so stop() may be called again and the destructor does nothing
    // after an explicit stop.
    if (to_child_ >= 0) {
      ::close(to_child_);
      to_child_ = -1;
    }
    if (pid_ > 0) {
      int status = 0;
      // waitpid is retried when a signal interrupts it, so the child is always reaped.
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  bool ready_ = false;
};

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test logs into a temporary directory of its own; temp_ is the folder whose open files
    // Platform lists.
    log::init(logs_.path(), log::LEVEL_DEBUG, /*capture_stderr=*/false);
    temp_ = root_ / "Temp";
    fs::create_directories(temp_);
  }
  void TearDown() override { log::shutdown(); }

  TempDir logs_;
  TempDir root_;
  fs::path temp_;
  ManualClock clock_;
};

// With a 10-second timeout, a listing taken at time t is reused through t+10. At t+10.5 a reload
// runs and last_load becomes first_load+10.5. The same rule keeps the closed file reported until
// the next expiry.
TEST_F(PlatformTest, FileHeldByAChildIsSeenOnceTheListingExpires) {
  Platform platform(10, clock_, temp_);
  const fs::path doc = temp_ / "1234" / "Report.docx";
  fs::create_directories(doc.parent_path());
  write_file(doc, "x");

  EXPECT_FALSE(platform.last_load().has_value());
  EXPECT_FALSE(platform.is_file_locked(doc));
  ASSERT_TRUE(platform.last_load().has_value());
  const double first_load = *platform.last_load();

  ChildHoldingFiles child({doc});
  ASSERT_TRUE(child.ready());
  // The child opened the file after the listing was taken: not seen within the 10 seconds.
  EXPECT_FALSE(platform.is_file_locked(doc));
  clock_.advance(10);
  EXPECT_FALSE(platform.is_file_locked(doc));
  EXPECT_EQ(*platform.last_load(), first_load);

  clock_.advance(0.5);
  EXPECT_TRUE(platform.is_file_locked(doc));
  EXPECT_EQ(*platform.last_load(), first_load + 10.5);
  // Canonical comparison: another spelling of the same path matches the entry.
  EXPECT_TRUE(platform.is_file_locked(temp_ / "1234" / "REPORT.DOCX"));
  EXPECT_FALSE(platform.is_file_locked(temp_ / "1234" / "other.docx"));

  child.stop();
  EXPECT_TRUE(platform.is_file_locked(doc));  // still the old listing
  clock_.advance(10.5);
  EXPECT_FALSE(platform.is_file_locked(doc));
}

TEST_F(PlatformTest, TheFolderNamedAtStartUpTakesEffectAtOnce) {
  // Without a temporary folder nothing is listed. set_temp_folder makes the next query reload
  // straight away.
  Platform platform(10, clock_);
  const fs::path doc = temp_ / "8" / "held.txt";
  fs::create_directories(doc.parent_path());
  write_file(doc, "x");
  ChildHoldingFiles child({doc});
  ASSERT_TRUE(child.ready());
  EXPECT_FALSE(platform.is_file_locked(doc));  // no folder yet: nothing is listed
  platform.set_temp_folder(temp_);
  EXPECT_TRUE(platform.is_file_locked(doc));  // no wait for the old listing to expire
}

TEST_F(PlatformTest, ListingKeepsOnlyFilesBelowTheTemporaryFolder) {
  const fs::path inside = temp_ / "77" / "a.xlsx";
  const fs::path deeper = temp_ / "77" / "sub" / "B.txt";
  // The sibling "Temp2" shares the folder's text as a prefix but is not under it, which exercises
  // the component check.
  const fs::path sibling = root_ / "Temp2" / "c.txt";  // shares the folder's name as a prefix
  const fs::path outside = root_ / "d.txt";
  for (const fs::path& p : {inside, deeper, sibling, outside}) {
    fs::create_directories(p.parent_path());
    write_file(p, "x");
  }
  ChildHoldingFiles child({inside, deeper, sibling, outside});
  ASSERT_TRUE(child.ready());

  Platform platform(10, clock_, temp_);
  platform.load();
  std::unordered_set<std::string> expected = {Platform::canonical_real_path(inside),
                                              Platform::canonical_real_path(deeper)};
  EXPECT_EQ(platform.listing(), expected);
  // Listing entries are already canonical: canonicalising them again leaves them unchanged.
  EXPECT_EQ(canonical_path(Platform::canonical_real_path(deeper)), Platform::canonical_real_path(deeper));
  EXPECT_TRUE(platform.is_file_locked(inside));
  EXPECT_TRUE(platform.is_file_locked(deeper));
  EXPECT_FALSE(platform.is_file_locked(sibling));
  EXPECT_FALSE(platform.is_file_locked(outside));
}

TEST_F(PlatformTest, FolderReachedThroughALinkStillMatches) {
  const fs::path doc = temp_ / "9" / "n.odt";
  fs::create_directories(doc.parent_path());
  write_file(doc, "x");
  fs::create_directory_symlink(temp_, root_ / "link");
  ChildHoldingFiles child({doc});
  ASSERT_TRUE(child.ready());

  // The folder is named through a symlink, yet both the link spelling and the real path of the
  // file match.
  Platform platform(10, clock_, root_ / "link");
  EXPECT_TRUE(platform.is_file_locked(root_ / "link" / "9" / "n.odt"));
  EXPECT_TRUE(platform.is_file_locked(doc));
}

TEST_F(PlatformTest, MissingFolderGivesAnEmptyListing) {
  Platform platform(10, clock_, root_ / "no" / "such" / "folder");
  EXPECT_FALSE(platform.is_file_locked(root_ / "no" / "such" / "folder" / "x.txt"));
  EXPECT_TRUE(platform.listing().empty());
  // A load of a folder that does not exist still counts as a load, so last_load is set.
  EXPECT_TRUE(platform.last_load().has_value());
}

TEST_F(PlatformTest, ConcurrentCallersShareOneListing) {
  const fs::path doc = temp_ / "5" / "shared.txt";
  fs::create_directories(doc.parent_path());
  write_file(doc, "x");
  ChildHoldingFiles child({doc});
  ASSERT_TRUE(child.ready());

  Platform platform(10, clock_, temp_);
  std::vector<std::jthread> threads;
  std::atomic<int> seen{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        if (platform.is_file_locked(doc)) ++seen;
      }
    });
  }
  // Clearing the vector joins every jthread before the count is read.
  threads.clear();
  // 8 threads × 5 calls = 40: every call saw the held file. The clock never advances, so last_load
  // equals the current monotonic time.
  EXPECT_EQ(seen.load(), 40);
  EXPECT_EQ(*platform.last_load(), clock_.monotonic());
}

TEST(PlatformFacts, NameVersionAndBitness) {
  Platform platform(Platform::DEFAULT_TIMEOUT, system_clock());
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(platform.get_name(), "");
  EXPECT_EQ(platform.get_os_version(), u.release);
  // The pointer size decides bitness: 8 bytes gives "64bit", anything else "32bit".
  EXPECT_EQ(platform.get_bitness(), sizeof(void*) == 8 ? "64bit" : "32bit");
  EXPECT_EQ(platform.timeout(), Platform::DEFAULT_TIMEOUT);
}

TEST(PlatformFacts, BannerLinesCarryTheSystemReleaseAndVersion) {
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  const std::string description = get_platform_description();
  EXPECT_EQ(description, std::string(u.sysname) + "-" + u.release + "-" + u.version + "-" + u.machine);
  // The description must fit on one banner line.
  EXPECT_EQ(description.find('\n'), std::string::npos);
  EXPECT_EQ(get_uname(),
            std::string(u.sysname) + " " + u.nodename + " " + u.release + " " + u.version + " " + u.machine);
}

}  // namespace
}  // namespace quildo

// SPDX-License-Identifier: Apache-2.0
#include "app/profile_lock.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "support/test_support.hpp"

namespace quildo {
namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ProfileLock, OneHolderAtATimeNamedInTheLockFile) {
  testing::TempDir profile;
  // The first lock is held in an optional so the test can release it part way through with
  // reset().
  std::optional<ProfileLock> first(std::in_place, profile.path());
  EXPECT_EQ(read_text(profile / ProfileLock::FILE_NAME), std::to_string(::getpid()) + "\n");

  try {
    // A second open of the lock file conflicts with the first even inside one process, so a single
    // test process can play both instances.
    ProfileLock second(profile.path());
    ADD_FAILURE() << "a second lock was taken while the first was held";
  } catch (const ProfileBusy& busy) {
    // The holder is read from the pid the first lock wrote, which is this process's own id.
    EXPECT_EQ(busy.holder(), ::getpid());
    EXPECT_EQ(busy.folder(), profile.path());
  }
  // The refused constructor closes its handle before any truncate or write, so the holder's pid
  // survives.
  EXPECT_EQ(read_text(profile / ProfileLock::FILE_NAME), std::to_string(::getpid()) + "\n")
      << "the refused instance leaves the holder's file alone";

  first.reset();
  EXPECT_NO_THROW(ProfileLock again(profile.path())) << "released with its holder";
}

TEST(ProfileLock, ALeftOverFileOfAnEndedProcessIsTakenOver) {
  testing::TempDir profile;
  // No process holds a lock on this file, so its text only looks like a holder; the new lock
  // truncates it and writes its own pid.
  std::ofstream(profile / ProfileLock::FILE_NAME) << "999999999\nleft over by a crash";
  const ProfileLock lock(profile.path());
  EXPECT_EQ(read_text(profile / ProfileLock::FILE_NAME), std::to_string(::getpid()) + "\n");
}

TEST(ProfileLock, AMissingFolderIsAnErrorNotABusyProfile) {
  testing::TempDir home;
  // The lock file is created but its folder is not, so a missing folder fails at the open and is
  // reported as ProfileLockError, not ProfileBusy.
  EXPECT_THROW(ProfileLock(home / "missing"), ProfileLockError);
}

TEST(ProfileLock, TheHolderIsReadOnlyFromAWholeNumber) {
  struct Case {
    const char* text;
    std::optional<long> holder;
  } cases[] = {
      {"4242\n", 4242},
      {"4242", 4242},
      {"4242\r\n", 4242},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"0\n", std::nullopt},
      {"-5\n", std::nullopt},
      {"42 43\n", std::nullopt},
      {"12345678901\n", std::nullopt},
      {"4242\n\n", std::nullopt},
      {"x42\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(parse_lock_holder(c.text), c.holder);
  }
}

}  // namespace
}  // namespace quildo

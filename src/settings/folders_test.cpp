// SPDX-License-Identifier: Apache-2.0
#include "settings/folders.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "settings/config.hpp"
#include "support/test_support.hpp"

namespace quildo {
namespace {

namespace fs = std::filesystem;
using quildo::testing::ScopedEnv;
using quildo::testing::TempDir;
using quildo::testing::write_file;

// home_env_ must stay declared after tmp_: members are built in declaration order, and home_env_'s
// initializer calls home(), which reads tmp_.path().
class FoldersTest : public ::testing::Test {
 protected:
  // A home folder that does not exist yet, so that every parent must be created.
  fs::path home() const { return tmp_.path() / "users" / "jo"; }
  fs::path config() const { return home() / "VantrelQuildo"; }

  TempDir tmp_;
  ScopedEnv home_env_{"HOME", home().string()};
};

// Passing false only computes the paths: nothing under the temporary folder may appear, which is
// checked against the top "users" folder.
TEST_F(FoldersTest, PathsWithoutCreating) {
  EXPECT_EQ(get_home_folder(), home());
  EXPECT_EQ(get_config_dir(false), config());
  EXPECT_EQ(get_temp_folder(false), config() / "temp");
  EXPECT_FALSE(fs::exists(tmp_.path() / "users"));
}

// With the default argument each call creates the folder and any missing parents.
TEST_F(FoldersTest, CreatedWithParentsEveryTimeAsked) {
  EXPECT_EQ(get_config_dir(), config());
  EXPECT_TRUE(fs::is_directory(config()));
  EXPECT_EQ(get_temp_folder(), config() / "temp");
  EXPECT_TRUE(fs::is_directory(config() / "temp"));

  // Deleting the whole tree after the first calls shows that creation happens on every call and is
  // not remembered from an earlier one.
  fs::remove_all(tmp_.path() / "users");
  EXPECT_EQ(get_temp_folder(), config() / "temp");
  EXPECT_TRUE(fs::is_directory(config() / "temp"));
  // get_db_path must also recreate the configuration folder, as the next check shows.
  EXPECT_EQ(get_db_path(), config() / "vantrel_edit.db");
  EXPECT_TRUE(fs::is_directory(config()));
}

// Even with false, get_log_folder creates the configuration folder; only the logs folder itself
// waits for a call that asks for it.
TEST_F(FoldersTest, LogFolderAlwaysMakesTheConfigurationFolder) {
  EXPECT_EQ(get_log_folder(false), config() / "logs");
  EXPECT_TRUE(fs::is_directory(config()));
  EXPECT_FALSE(fs::exists(config() / "logs"));
  EXPECT_EQ(get_log_folder(), config() / "logs");
  EXPECT_TRUE(fs::is_directory(config() / "logs"));
}

// This nested ScopedEnv overrides the fixture's HOME with an empty string, which is treated like
// an unset variable, so the home folder comes from the user's password entry.
TEST_F(FoldersTest, EmptyHomeFallsBackToThePasswordEntry) {
  ScopedEnv empty("HOME", "");
  const struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(get_home_folder(), fs::path(pw->pw_dir));
  EXPECT_EQ(get_config_dir(false), fs::path(pw->pw_dir) / "VantrelQuildo");
}

// The first check after the marker is written returns true and deletes the marker, so the next
// check is false again.
TEST_F(FoldersTest, DoneInstallationMarkerIsConsumedOnce) {
  const fs::path marker = get_config_dir() / ".done_installation";
  EXPECT_FALSE(is_done_installation());
  write_file(marker, "");
  EXPECT_TRUE(is_done_installation());
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(is_done_installation());

  // Only a regular file counts.
  fs::create_directory(marker);
  // A directory with the marker's name gives false and is left in place.
  EXPECT_FALSE(is_done_installation());
  EXPECT_TRUE(fs::is_directory(marker));
}

TEST_F(FoldersTest, DoneInstallationIgnoresAFailureToDelete) {
  // Permission bits do not stop the super-user from deleting, so the failure could not be
  // produced.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the super-user";
  const fs::path marker = get_config_dir() / ".done_installation";
  write_file(marker, "");
  // Without write permission on the folder, the marker inside it cannot be deleted; the check must
  // still report true.
  fs::permissions(config(), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_TRUE(is_done_installation());
  EXPECT_TRUE(fs::exists(marker));
  // Write permission is given back so that the folder's contents can be deleted again.
  fs::permissions(config(), fs::perms::owner_all);
}

// Before config.txt is written, the loaded settings have SSL on and the pair points into the
// configuration folder; "ssl = no" makes the result empty.
TEST_F(FoldersTest, CertificateAndKeyOnlyWithSsl) {
  const auto pair = get_ssl_cert_and_key(load_local_config().ssl);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->first, config() / "cert.txt");
  EXPECT_EQ(pair->second, config() / "pkey.txt");

  write_file(config() / "config.txt", "ssl = no\n");
  EXPECT_FALSE(get_ssl_cert_and_key(load_local_config().ssl));
}

}  // namespace
}  // namespace quildo

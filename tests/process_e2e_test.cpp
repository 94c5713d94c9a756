// SPDX-License-Identifier: Apache-2.0
// End-to-end tests of the quildo process as the system and its user meet it: the stop signals, the
// one instance per profile, the start line and the owner-only profile.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>  // chmod

#include <filesystem>
#include <string>

#include "build_config.hpp"
#include "settings/version.hpp"
#include "state/db.hpp"
#include "support/process.hpp"
#include "support/quildo_service.hpp"
#include "support/test_support.hpp"

namespace quildo::testing {
namespace {

namespace fs = std::filesystem;

// Permissions of a folder or file of the profile.
fs::perms perms_of(const fs::path& path) { return fs::status(path).permissions(); }

fs::file_time_type mtime_of(const fs::path& path) { return fs::last_write_time(path); }

fs::path db_path(const QuildoService& service) { return service.config_dir() / "vantrel_edit.db"; }

// The profile's database with its tables, as a run of an earlier version left it.
void prepare_db(const QuildoService& service) {
  fs::create_directories(service.config_dir());
  db::Database(db_path(service)).create();
}

// An edit session's local copy and its row; the user's cloud refuses connections at once.
fs::path add_session(const QuildoService& service, const std::string& folder, const std::string& status) {
  const fs::path local = service.home() / "edits" / folder / "plan.docx";
  fs::create_directories(local.parent_path());
  write_file(local, "content of " + folder);
  prepare_db(service);
  db::Database db(db_path(service));
  const std::int64_t uid =
      db.get_cfs_local_user_id("ann", "https://127.0.0.1:1")
          .value_or(db.add_cfs_user("ann", "https://127.0.0.1:1", "0b8f5a7e-1111-4a5b-9c3d-00000000e2e0").value());
  db.add_file(local, "/Docs/plan.docx", uid, {.status = status});
  return local;
}

TEST(QuildoProcess, AStopSignalEndsItAsTerminateDoes) {
  struct Case {
    int signal;
    const char* name;
  } cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuildoService service;
    const fs::path open_session = add_session(service, "L1", "locked");
    ASSERT_TRUE(service.start()) << service.failure();
    // A session that finished while the service ran is swept at the stop.
    const fs::path finished = add_session(service, "F1", "pending_delete");

    ASSERT_EQ(::kill(service.pid(), c.signal), 0);
    EXPECT_EQ(service.wait(30), 0) << service.console();
    EXPECT_FALSE(fs::exists(finished.parent_path()));
    EXPECT_TRUE(fs::exists(open_session)) << "the open edit session stays for the next run";
    const std::string log = read_file(service.log_dir() / "error.log");
    EXPECT_NE(log.find(std::string("CLIENT   Stopping Quildo on ") + c.name), std::string::npos) << log;
  }
}

TEST(QuildoProcess, ASecondInstanceExitsWithoutTouchingTheFirstsProfile) {
  QuildoService service;
  ASSERT_TRUE(service.start()) << service.failure();
  const fs::path error_log = service.log_dir() / "error.log";
  const fs::path db_file = service.config_dir() / "vantrel_edit.db";
  const std::string log_before = read_file(error_log);
  const std::string db_before = read_file(db_file);
  const fs::file_time_type log_time = mtime_of(error_log);
  const fs::file_time_type db_time = mtime_of(db_file);

  const fs::path output = service.home() / "second.txt";
  ChildProcess second({installed_quildo().string()}, {{"HOME", service.home().string()}}, output);
  EXPECT_EQ(second.wait(30), 1);
  EXPECT_EQ(read_file(output), "Quildo is already running with the profile folder " + service.config_dir().string() +
                                   " (process " + std::to_string(service.pid()) +
                                   ", answering /quildo/version); this one exits.\n");

  EXPECT_EQ(read_file(error_log), log_before);
  EXPECT_EQ(mtime_of(error_log), log_time);
  EXPECT_EQ(read_file(db_file), db_before);
  EXPECT_EQ(mtime_of(db_file), db_time);
  EXPECT_EQ(service.call("GET", "/quildo/version").status, 200) << "the first one still serves";
}

TEST(QuildoProcess, OneStartLineAndAnOwnerOnlyProfile) {
  QuildoService service;
  // A profile of an older version: the folder and the database open to everyone.
  prepare_db(service);
  ASSERT_EQ(::chmod(service.config_dir().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((service.config_dir() / "vantrel_edit.db").c_str(), 0644), 0);

  ASSERT_TRUE(service.start()) << service.failure();
  EXPECT_EQ(perms_of(service.config_dir()), fs::perms::owner_all);
  EXPECT_EQ(perms_of(db_path(service)), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(perms_of(service.config_dir() / "pkey.txt"), fs::perms::owner_read | fs::perms::owner_write);

  const std::string expected = "Quildo " + get_version_display() + " at https://" + build::LOCAL_HOSTNAME +
                               ":9404, profile folder " + service.config_dir().string() + ", log folder " +
                               service.log_dir().string() + "\n";
  EXPECT_NE(service.console().find(expected), std::string::npos) << service.console();
}

TEST(QuildoProcess, AFreshProfileIsCreatedOwnerOnly) {
  QuildoService service;
  ASSERT_TRUE(service.start()) << service.failure();
  EXPECT_EQ(perms_of(service.config_dir()), fs::perms::owner_all);
  EXPECT_EQ(perms_of(db_path(service)), fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace quildo::testing

// SPDX-License-Identifier: Apache-2.0
// End-to-end test of the stale-session sweep in the installed quildo executable: at start-up,
// before the edit sessions are loaded, and at /quildo/terminate, before the process ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "state/db.hpp"
#include "support/quildo_service.hpp"
#include "support/test_support.hpp"

namespace quildo::testing {
namespace {

namespace fs = std::filesystem;

class StaleSessionSweep : public ::testing::Test {
 protected:
  // Runs `fn(db)` on quildo's database through a connection of this process.
  template <class Fn>
  auto with_db(Fn fn) {
    fs::create_directories(service_.config_dir());
    db::Database db(service_.config_dir() / "vantrel_edit.db");
    db.create();
    return fn(db);
  }

  // An edit folder with its local copy and a row in `status`. The user's cloud refuses connections
  // at once, so that nothing waits on it.
  fs::path add_session(const std::string& folder, const std::string& status) {
    const fs::path local = service_.home() / "edits" / folder / "plan.docx";
    fs::create_directories(local.parent_path());
    write_file(local, "content of " + folder);
    with_db([&](db::Database& db) {
      const std::int64_t uid =
          db.get_cfs_local_user_id("ann", "https://127.0.0.1:1")
              .value_or(db.add_cfs_user("ann", "https://127.0.0.1:1", "0b8f5a7e-1111-4a5b-9c3d-00000000e2e0").value());
      db.add_file(local, "/Docs/plan.docx", uid, {.status = status});
      return 0;
    });
    return local;
  }
  bool has_row(const fs::path& local) {
    return with_db([&](db::Database& db) {
      for (const db::FileRow& r : db.get_all_files()) {
        if (r.local_path == local.string()) return true;
      }
      return false;
    });
  }

  QuildoService service_;
};

TEST_F(StaleSessionSweep, RunsAtStartUpAndAtTerminate) {
  const fs::path released = add_session("R1", "unlocked+uploaded");
  const fs::path locked = add_session("L1", "locked");
  ASSERT_TRUE(service_.start()) << service_.failure();
  EXPECT_FALSE(fs::exists(released.parent_path()));
  EXPECT_FALSE(has_row(released));
  EXPECT_TRUE(fs::exists(locked));
  EXPECT_TRUE(has_row(locked));

  // A session that finished while the service ran goes at terminate.
  const fs::path finished = add_session("F1", "pending_delete");
  EXPECT_EQ(service_.call("POST", "/quildo/terminate").status, 200);
  EXPECT_EQ(service_.wait(30), 0);
  EXPECT_FALSE(fs::exists(finished.parent_path()));
  EXPECT_FALSE(has_row(finished));
  EXPECT_TRUE(fs::exists(locked));
  const std::string log = read_file(service_.log_dir() / "error.log");
  EXPECT_NE(log.find("UTIL  Stale file detected: <QuildoFile: '" + released.string() +
                     "' '/Docs/plan.docx' unlocked+uploaded> - deleting"),
            std::string::npos);
}

}  // namespace
}  // namespace quildo::testing

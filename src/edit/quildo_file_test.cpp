// SPDX-License-Identifier: Apache-2.0
#include "edit/quildo_file.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "api/cfs.hpp"
#include "const/edit_const.hpp"
#include "const/notify_const.hpp"
#include "desktop/notify.hpp"
#include "edit/lock_cache.hpp"
#include "support/edit_fixture.hpp"

namespace quildo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Fixture for QuildoFile tests; every test reaches the database, dependencies, manual clock, lock
// refresh tracker, error log, services and home folder through the EditFixture members used below.
class QuildoFileTest : public EditFixture {
 protected:
  // Adds a user, a local copy "plan.xlsx" holding "v1" under the folder "AB12CD", and a row for it
  // with the given status and fs_refresh, then builds the object from the row as read back. EXPECT
  // is used rather than ASSERT because gtest's ASSERT macros only work in functions returning
  // void; callers assert on the result themselves.
  std::shared_ptr<QuildoFile> make(const std::string& status = "downloaded", const std::string& refresh = "") {
    const std::int64_t uid = add_user();
    const fs::path local = make_local("AB12CD", "plan.xlsx", "v1");
    db().add_file(local, "/Shared/Projects/plan.xlsx", uid, {.status = status, .fs_refresh = refresh});
    std::shared_ptr<QuildoFile> f = QuildoFile::build(*db().get_file(local, uid), deps());
    EXPECT_TRUE(f);
    return f;
  }
};

// The username, domain, store name, storage type and cloud URL all come from the user row that
// build() looks up by the row's user id.
TEST_F(QuildoFileTest, BuildResolvesTheUser) {
  std::shared_ptr<QuildoFile> f = make();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->username, "ann");
  EXPECT_EQ(f->domain, "acme");
  EXPECT_EQ(QuildoFileProbe::store_name(*f), "Vantrel");
  EXPECT_EQ(f->storage_type, "CFS");
  ASSERT_TRUE(f->vantrel_obj);
  EXPECT_EQ(f->vantrel_obj->cfs_url(), "https://acme.vantrel.example");
  // str() shows the local path, the cloud path and the status, in that order.
  EXPECT_EQ(f->str(), "<QuildoFile: '" + f->local_path.string() + "' '/Shared/Projects/plan.xlsx' downloaded>");
}

// A row whose user is gone is deleted for good; a database that is busy for a moment keeps the row
// for the next load.
TEST_F(QuildoFileTest, UnresolvableUserDeletesTheRowButATransientErrorKeepsIt) {
  const std::int64_t uid = add_user();
  const fs::path local = make_local("AB12CD", "plan.xlsx", "v1");
  db().add_file(local, "/plan.xlsx", uid);
  const db::FileRow row = *db().get_file(local, uid);

  // A lookup that throws SQLITE_BUSY makes build() return nullptr, but the row survives and only
  // the "Failed to create vantrel_obj" line is logged, never a clean-up line.
  EditDeps busy = deps();
  busy.get_user_details = [](std::int64_t) -> std::optional<db::UserRow> {
    throw db::OperationalError("database is locked", SQLITE_BUSY);
  };
  EXPECT_EQ(QuildoFile::build(row, busy), nullptr);
  EXPECT_TRUE(db().get_file(local, uid).has_value());
  EXPECT_NE(error_log().find("Failed to create vantrel_obj: database is locked"), std::string::npos);
  EXPECT_EQ(error_log().find("Cleaned db entry"), std::string::npos);

  // Each case is a lookup that answers but gives nothing usable: no row, an empty user name, or an
  // empty cloud URL.
  struct Case {
    std::string name;
    std::optional<db::UserRow> user;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt},
      {"no user name", db::UserRow{"CFS", "", "https://acme.vantrel.example", std::nullopt, std::nullopt, uid}},
      {"no cloud URL", db::UserRow{"CFS", "ann", "", std::nullopt, std::nullopt, uid}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row is added again on every pass because the previous case deleted it.
    db().add_file(local, "/plan.xlsx", uid);
    EditDeps gone = deps();
    // Captures the case by reference; the lambda is only called within this pass, while c is
    // alive.
    gone.get_user_details = [&c](std::int64_t) { return c.user; };
    EXPECT_EQ(QuildoFile::build(*db().get_file(local, uid), gone), nullptr);
    EXPECT_FALSE(db().get_file(local, uid).has_value());
  }
  // Both log lines are checked once, after all three cases.
  EXPECT_NE(error_log().find("MONITOR  Cleaned db entry for '/plan.xlsx' " + std::to_string(uid)), std::string::npos);
  EXPECT_NE(error_log().find("MONITOR  Cannot load QuildoFile: "), std::string::npos);
}

TEST_F(QuildoFileTest, LocalFileStatusUpdates) {
  // short_path keeps the last three path components: "/a/b/c/d.docx" gives "b/c/d.docx".
  LocalFileStatus s("/a/b/c/d.docx", clock_);
  EXPECT_EQ(s.short_path, "b/c/d.docx");
  // The first observation records its clock time in mtime_updated, while is_locked_updated stays 0
  // because the open state went from false to false.
  EXPECT_TRUE(s.update(100, 5, false, false));
  EXPECT_EQ(s.mtime_updated, clock_.time());
  EXPECT_EQ(s.is_locked_updated, 0);  // unchanged: false to false
  clock_.advance(1);
  // One second later the same values change nothing, so update() answers false.
  EXPECT_FALSE(s.update(100, 5, false, false));
  EXPECT_TRUE(s.update(100, 6, false, false));  // same time, other size
  EXPECT_EQ(s.size, 6);
  // With no mtime, neither the time nor the size argument is applied, so size stays 6.
  EXPECT_TRUE(s.update(std::nullopt, 0, true, std::nullopt));  // open; time and size stay
  EXPECT_EQ(s.mtime, 100);
  EXPECT_EQ(s.size, 6);
  EXPECT_TRUE(s.update(std::nullopt, 0, std::nullopt, true));  // deleted keeps its last open state
  EXPECT_TRUE(s.is_locked);
  EXPECT_NE(error_log().find("Local file status changed: 'b/c/d.docx': mtime: 100 ("), std::string::npos);
}

// The ages are measured at the last observation: an edit session that is not observed does not age.
TEST_F(QuildoFileTest, CleanupTimesCountFromTheLastObservation) {
  // An observation at t0 reports the copy as deleted.
  LocalFileStatus s("/t/x.docx", clock_);
  s.update(100, 1, false, true);
  clock_.advance(61);
  // 61 s have passed on the clock, but no observation has been made since t0, so both answers stay
  // false.
  EXPECT_FALSE(s.should_cleanup());
  EXPECT_FALSE(s.is_not_changed_recently());
  // Observing again at t0+61 measures an age of 61 s, which is enough for both predicates.
  s.update(std::nullopt, 0, std::nullopt, true);
  EXPECT_TRUE(s.should_cleanup());
  EXPECT_TRUE(s.is_not_changed_recently());
}

TEST_F(QuildoFileTest, StatusPredicates) {
  std::shared_ptr<QuildoFile> f = make();
  ASSERT_TRUE(f);
  struct Case {
    std::string status;
    bool locked_in_fs, released, uploaded;
  };
  // Statuses combine with "+": "locked" sets locked_in_fs, "unlocked" and "pending_delete" count
  // as released, and any "uploaded" part sets uploaded.
  const std::vector<Case> cases = {
      {"", false, false, false},
      {"downloaded", false, false, false},
      {"uploaded", false, false, true},
      {"locked", true, false, false},
      {"locked+uploaded", true, false, true},
      {"unlocked", false, true, false},
      {"unlocked+uploaded", false, true, true},
      {"pending_delete", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    f->set_status(c.status);
    EXPECT_EQ(f->is_locked_in_fs(), c.locked_in_fs);
    EXPECT_EQ(f->is_lock_released(), c.released);
    EXPECT_EQ(f->is_uploaded(), c.uploaded);
  }

  f->set_status("downloaded");
  EXPECT_FALSE(f->is_open_for_edit());
  EXPECT_FALSE(f->is_very_old());  // never observed
  EXPECT_FALSE(f->is_modified());
  // The observation reports the copy open with a time 5 s past the row's mtime, so it reads as
  // open for edit and as modified; while the status is "downloaded", a lock is also required.
  QuildoFileProbe::local_file_status(*f).update(f->mtime + 5, 2, true, false);
  EXPECT_TRUE(f->is_open_for_edit());
  EXPECT_TRUE(f->is_lock_required());
  EXPECT_TRUE(f->is_modified());
  f->set_status("locked");
  EXPECT_FALSE(f->is_lock_required());
  // Exactly 12960000 s past the observed mtime is not yet very old; one second more is.
  clock_.set(static_cast<double>(QuildoFileProbe::local_file_status(*f).mtime) + 12960000);
  EXPECT_FALSE(f->is_very_old());
  clock_.advance(1);
  EXPECT_TRUE(f->is_very_old());

  f->set_status("unlocked");
  EXPECT_FALSE(f->is_ready_for_cleanup());
  // Once an observation reports the copy open, with the time and size unchanged, an "unlocked"
  // file becomes ready for clean-up.
  QuildoFileProbe::local_file_status(*f).update(QuildoFileProbe::local_file_status(*f).mtime,
                                                QuildoFileProbe::local_file_status(*f).size, true, false);
  EXPECT_TRUE(f->is_ready_for_cleanup());
}

// A refresh is due when no timestamp exists. After a timestamp it is not due at 539 s but is due
// at 541 s, and forget() makes it due again at once.
TEST_F(QuildoFileTest, LockRefreshIsDue540SecondsAfterTheLastLock) {
  std::shared_ptr<QuildoFile> f = make();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->is_lock_refresh_required());  // never locked in this process
  lock_refresh_.update_lock_refresh_timestamp(f->local_file_token);
  clock_.advance(539);
  EXPECT_FALSE(f->is_lock_refresh_required());
  clock_.advance(2);
  EXPECT_TRUE(f->is_lock_refresh_required());
  // A released lock is forgotten: the next lock is due at once.
  lock_refresh_.update_lock_refresh_timestamp(f->local_file_token);
  EXPECT_FALSE(f->is_lock_refresh_required());
  lock_refresh_.forget(f->local_file_token);
  EXPECT_TRUE(f->is_lock_refresh_required());
}

// "not_required" counts as pending: the first get_and_clear_fs_refresh() answers false and clears
// the flag, after which the file reads as refreshed.
TEST_F(QuildoFileTest, RefreshFlagBetweenMonitorAndPage) {
  std::shared_ptr<QuildoFile> f = make("downloaded", "not_required");
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->is_refreshed_in_fs());
  EXPECT_FALSE(f->get_and_clear_fs_refresh());  // pending, reads as not modified, and is cleared
  EXPECT_TRUE(f->is_refreshed_in_fs());

  f->set_fs_refresh("required");
  EXPECT_TRUE(f->get_and_clear_fs_refresh());
  EXPECT_FALSE(f->get_and_clear_fs_refresh());

  // A flag nobody takes is dropped 1800 s after the last poll.
  f->set_fs_refresh("required");
  // The flag set at this clock time is still pending at 1800 s and is dropped to "" at 1801 s,
  // with a PROC log line.
  clock_.advance(1800);
  EXPECT_FALSE(f->is_refreshed_in_fs());
  clock_.advance(1);
  EXPECT_TRUE(f->is_refreshed_in_fs());
  EXPECT_EQ(f->fs_refresh(), "");
  EXPECT_NE(error_log().find("PROC  WebUI didn't check status of /Shared/Projects/plan.xlsx for 1800 sec - disabling "
                             "UI refresh"),
            std::string::npos);
}

// commit_state() writes mtime, checksum, lock token, status, fs_refresh and the local file token
// to the row found by local path and user id.
TEST_F(QuildoFileTest, CommitStateWritesThePersistedFields) {
  std::shared_ptr<QuildoFile> f = make();
  ASSERT_TRUE(f);
  f->mtime = 1234;
  f->checksum = "abc";
  f->lock_token = "lt-1";
  f->set_status("locked+uploaded");
  f->set_fs_refresh("required");
  QuildoFileProbe::commit_state(*f);
  const db::FileRow row = *db().get_file(f->local_path, f->local_user_id);
  EXPECT_EQ(row.mtime, 1234);
  EXPECT_EQ(row.checksum, "abc");
  EXPECT_EQ(row.lock_token, "lt-1");
  EXPECT_EQ(row.status, "locked+uploaded");
  EXPECT_EQ(row.fs_refresh, "required");
  EXPECT_EQ(row.local_file_token, f->local_file_token);
}

TEST_F(QuildoFileTest, UpdateLocalFileStatusObservesTheCopy) {
  std::shared_ptr<QuildoFile> f = make();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->update_local_file_status());
  // The size is 2 because the copy holds "v1".
  EXPECT_EQ(QuildoFileProbe::local_file_status(*f).size, 2);
  EXPECT_FALSE(QuildoFileProbe::local_file_status(*f).is_deleted);
  fs::remove(f->local_path);
  // Deletion still counts as a change. The size stays at the last observed 2 bytes.
  EXPECT_TRUE(f->update_local_file_status());
  EXPECT_TRUE(QuildoFileProbe::local_file_status(*f).is_deleted);
  EXPECT_EQ(QuildoFileProbe::local_file_status(*f).size, 2);
}

// Leftovers of the edit folder go to the Desktop under the cloud file's folder, with a notice; the
// readme stays, and a file that cannot be moved does not stop the others.
TEST_F(QuildoFileTest, MoveNonUploadedFiles) {
  NotificationQueue& queue = services().notifications();
  std::shared_ptr<QuildoFile> f = make();
  ASSERT_TRUE(f);
  const fs::path folder = f->local_path.parent_path();
  write_file(folder / "README.txt", "readme");
  write_file(folder / "plan (copy).xlsx", "copy");
  write_file(folder / "~$plan.xlsx", "owner");
  fs::create_directories(folder / "sub");
  write_file(folder / "sub" / "notes", "n");

  // The README and the "~$" file stay in place, the file in "sub" lands flat in the target, and
  // with exclusion on the local copy itself stays.
  EXPECT_TRUE(QuildoFileProbe::move_non_uploaded_files(*f, true));
  // The target is built from home_ / "rescue", then "user@domain", then the cloud file's folder
  // path.
  const fs::path target = home_ / "rescue" / "ann@acme" / "Shared" / "Projects";
  EXPECT_EQ(read_file(target / "plan (copy).xlsx"), "copy");
  EXPECT_EQ(read_file(target / "notes"), "n");
  EXPECT_TRUE(fs::exists(f->local_path));  // excluded
  EXPECT_TRUE(fs::exists(folder / "README.txt"));
  EXPECT_TRUE(fs::exists(folder / "~$plan.xlsx"));
  ASSERT_EQ(queue.size(), 2u);
  // A fresh clock is enough to fetch the queued item here.
  ManualClock c;
  const NotifyItem item = *queue.get(0, c);
  EXPECT_EQ(item.data.at("message"),
            "It has been moved to your Desktop. Please review and upload via https://acme.vantrel.example if needed.");

  // Without exclusion the local copy goes too; a second copy of a name becomes a numbered sibling.
  write_file(folder / "plan (copy).xlsx", "copy 2");
  // "plan (copy).xlsx" already exists in the target, so the new copy is given "_1" before its
  // extension.
  EXPECT_TRUE(QuildoFileProbe::move_non_uploaded_files(*f, false));
  EXPECT_EQ(read_file(target / "plan.xlsx"), "v1");
  EXPECT_EQ(read_file(target / "plan (copy)_1.xlsx"), "copy 2");

  // One leftover that cannot be moved (its numbered sibling's name would be too long) does not
  // stop the other; the answer is false.
  const std::string long_name = std::string(250, 'x') + ".docx";
  write_file(target / long_name, "rescued before");
  write_file(folder / long_name, "long");
  write_file(folder / "b.docx", "b");
  EXPECT_FALSE(QuildoFileProbe::move_non_uploaded_files(*f, false));
  EXPECT_EQ(read_file(target / "b.docx"), "b");
  EXPECT_TRUE(fs::exists(folder / long_name));
  fs::remove(folder / long_name);

  // A target folder that cannot be created: the move fails, the answer is false.
  write_file(folder / "a.docx", "a");
  fs::remove_all(home_ / "rescue");
  // A regular file at "rescue" blocks the creation of the target folder.
  write_file(home_ / "rescue", "a file where the folder should be");
  EXPECT_FALSE(QuildoFileProbe::move_non_uploaded_files(*f, false));
  EXPECT_TRUE(fs::exists(folder / "a.docx"));
}

}  // namespace
}  // namespace quildo

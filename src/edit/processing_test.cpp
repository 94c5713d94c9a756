// SPDX-License-Identifier: Apache-2.0
// The processing pass and the stale-session sweep on a ManualClock against the cloud simulator:
// real HTTPS on loopback, a real SQLite file, real edit folders. Passes are driven the way the
// monitor drives them: observe, then process, and no pass while push_retry waits.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/cfs.hpp"
#include "const/edit_const.hpp"
#include "core/util.hpp"
#include "desktop/notify.hpp"
#include "edit/lock_cache.hpp"
#include "edit/quildo_file.hpp"
#include "http_client/exceptions.hpp"
#include "sim/cloud_sim.hpp"
#include "support/edit_fixture.hpp"
#include "support/folder_faults.hpp"

namespace quildo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

constexpr const char* DEVICE_ID = "0b8f5a7e-1111-4a5b-9c3d-000000000002";
constexpr const char* TOKEN = "tok-ann-1";

// Lock lifetimes run on the test's clock.
sim::SimOptions sim_options(ManualClock& clock) {
  sim::SimOptions options;
  options.clock = &clock;
  return options;
}

// Every write of an edit-session row fails, as with a database busy beyond its time-out, while the
// object lives: a trigger created through a second connection to the same file.
class RowWritesFail {
 public:
  explicit RowWritesFail(const fs::path& db_file) {
    sqlite3_open_v2(db_file.string().c_str(), &conn_, SQLITE_OPEN_READWRITE, nullptr);
    exec(
        "CREATE TRIGGER row_writes_fail BEFORE UPDATE ON fsfile BEGIN SELECT RAISE(ABORT, 'database is locked'); "
        "END;");
  }
  ~RowWritesFail() {
    exec("DROP TRIGGER IF EXISTS row_writes_fail;");
    sqlite3_close(conn_);
  }
  RowWritesFail(const RowWritesFail&) = delete;
  RowWritesFail& operator=(const RowWritesFail&) = delete;

 private:
  void exec(const char* sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(conn_, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
  }
  sqlite3* conn_ = nullptr;
};

// The wall clock of `base` moved by an offset that a test changes; the monotonic clock is base's.
class WallJumpClock : public Clock {
 public:
  explicit WallJumpClock(ManualClock& base) : base_(base) {}
  double monotonic() const override { return base_.monotonic(); }
  double time() const override { return base_.time() + offset_; }
  bool wait_for(std::condition_variable_any& cv, std::unique_lock<std::recursive_mutex>& lock, double seconds,
                const std::function<bool()>& woken) override {
    return base_.wait_for(cv, lock, seconds, woken);
  }
  void sleep(double seconds) override { base_.sleep(seconds); }
  void jump(double seconds) { offset_ += seconds; }

 private:
  ManualClock& base_;
  double offset_ = 0;
};

class ProcessingTest : public EditFixture {
 protected:
  void SetUp() override {
    EditFixture::SetUp();
    sim_.start();
    uid_ = services().sign_in(sim_, "ann", DEVICE_ID, TOKEN);
    is_open_ = [this](const fs::path& p) { return open_.count(p.string()) > 0; };
  }
  void TearDown() override {
    sim_.stop();
    EditFixture::TearDown();
  }

  // The local copy's modification time is the clock's, in whole seconds.
  static void set_mtime(const fs::path& p, std::int64_t seconds) {
    const auto secs = std::chrono::seconds(seconds);
    fs::last_write_time(p, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(secs)));
  }
  void stamp(const fs::path& p) { set_mtime(p, static_cast<std::int64_t>(clock_.time())); }
  void save(const std::shared_ptr<QuildoFile>& f, const std::string& content) {
    write_file(f->local_path, content);
    stamp(f->local_path);
  }

  // A downloaded file in its own edit folder, with its row, as the edit endpoint leaves it.
  std::shared_ptr<QuildoFile> session(const std::string& name = "plan.docx", const std::string& content = "v1",
                                      db::FileFields fields = {.status = "downloaded"}) {
    const std::string cloud = "/Docs/" + name;
    sim_.put_file(cloud, content);
    const fs::path local = make_local("F" + std::to_string(++folders_), name, content);
    stamp(local);
    db().add_file(local, cloud, uid_, fields);
    return build(local);
  }
  std::shared_ptr<QuildoFile> build(const fs::path& local) {
    std::shared_ptr<QuildoFile> f = QuildoFile::build(*db().get_file(local, uid_), session_deps());
    EXPECT_TRUE(f);
    return f;
  }

  void open(const std::shared_ptr<QuildoFile>& f) { open_.insert(f->local_path.string()); }
  void close(const std::shared_ptr<QuildoFile>& f) { open_.erase(f->local_path.string()); }

  // One monitor step for the edit session: true when it finished (DiscardFileException).
  bool pass(const std::shared_ptr<QuildoFile>& f) {
    f->update_local_file_status();
    try {
      f->process_file();
    } catch (const DiscardFileException&) {
      return true;
    }
    return false;
  }
  // Waits out a back-off the way the monitor does (it skips the edit session meanwhile), then passes.
  bool pass_after_backoff(const std::shared_ptr<QuildoFile>& f) {
    while (!f->push_retry.wait(0)) clock_.advance(1);
    return pass(f);
  }
  // Seconds of one-second ticks.
  bool run_for(const std::shared_ptr<QuildoFile>& f, int seconds) {
    for (int i = 0; i < seconds; ++i) {
      clock_.advance(1);
      if (pass(f)) return true;
    }
    return false;
  }

  // Seconds of monitor ticks: a pass when the back-off allows one, otherwise the renewal of a held
  // lock that is due. True when the edit session finished.
  bool monitor_for(const std::shared_ptr<QuildoFile>& f, int seconds) {
    for (int i = 0; i < seconds; ++i) {
      clock_.advance(1);
      if (f->push_retry.wait(0)) {
        if (pass(f)) return true;
      } else if (f->is_locked_in_fs() && f->is_lock_refresh_required()) {
        f->update_local_file_status();
        f->renew_lock_during_backoff();
      }
    }
    return false;
  }

  // Titles of the notices queued so far (the queue is emptied).
  std::vector<std::string> notices() {
    std::vector<std::string> titles;
    while (std::optional<NotifyItem> item = services().notifications().get(0, clock_))
      titles.push_back(item->data.at("title"));
    return titles;
  }
  std::size_t count(std::string_view route) const { return sim_.requests_of(route).size(); }
  fs::path rescued(const std::string& name) const {
    return home_ / "rescue" / ("ann@127") / "Docs" / name;  // the simulator's host is 127.0.0.1
  }
  // The Desktop rescue folder cannot be created: a file stands in its place.
  void block_rescue() {
    fs::remove_all(home_ / "rescue");
    write_file(home_ / "rescue", "a file where the rescue folder should be");
  }
  bool logged(const std::string& text) const { return error_log().find(text) != std::string::npos; }

  // What session() and build() hand their edit sessions: the fixture's clock and record unless a
  // test puts others in session_clock_ and session_record_.
  EditDeps session_deps() { return deps(*session_clock_, *session_record_); }

  sim::CloudSim sim_{sim_options(clock_)};
  std::int64_t uid_ = 0;
  std::set<std::string> open_;
  int folders_ = 0;
  Clock* session_clock_ = &clock_;
  LockRefreshRecord* session_record_ = &lock_refresh_;
};

// ---- the life of an edit session ---------------------------------------------------------------

// Open, lock, save, upload, close, unlock, 10 quiet seconds, the page's poll, delete.
TEST_F(ProcessingTest, FullLifeOfAnEditSession) {
  std::shared_ptr<QuildoFile> f = session();
  write_file(f->local_path.parent_path() / "README.txt", "readme");
  const fs::path folder = f->local_path.parent_path();

  open(f);
  EXPECT_FALSE(pass(f));
  EXPECT_EQ(f->status(), "locked");
  ASSERT_TRUE(sim_.lock_of("/Docs/plan.docx"));
  EXPECT_EQ(f->lock_token, sim_.lock_of("/Docs/plan.docx")->token);
  EXPECT_EQ(f->fs_refresh(), "required");
  EXPECT_TRUE(f->get_and_clear_fs_refresh());

  clock_.advance(5);
  save(f, "v2");
  EXPECT_FALSE(pass(f));
  EXPECT_EQ(sim_.read_file("/Docs/plan.docx"), "v2");
  EXPECT_EQ(f->status(), "locked+uploaded");
  EXPECT_EQ(f->checksum, get_checksum(f->local_path));
  EXPECT_FALSE(fs::exists(folder / "__qd_upload_copy"));
  EXPECT_EQ(db().get_file(f->local_path, uid_)->status, "locked+uploaded");
  EXPECT_EQ(notices(), (std::vector<std::string>{"Saving to Vantrel", "Saved to Vantrel"}));

  close(f);
  EXPECT_FALSE(run_for(f, 1));
  EXPECT_EQ(f->status(), "unlocked+uploaded");
  EXPECT_FALSE(sim_.lock_of("/Docs/plan.docx"));
  EXPECT_EQ(f->lock_token, "");

  // Ten quiet seconds, then "pending_delete"; the copy stays until the page has seen the change.
  EXPECT_FALSE(run_for(f, 10));
  EXPECT_EQ(f->status(), "unlocked+uploaded");
  EXPECT_FALSE(run_for(f, 1));
  EXPECT_EQ(f->status(), "pending_delete");
  EXPECT_EQ(db().get_file(f->local_path, uid_)->status, "pending_delete");
  EXPECT_FALSE(run_for(f, 5));
  EXPECT_TRUE(fs::exists(f->local_path));
  EXPECT_TRUE(f->get_and_clear_fs_refresh());
  EXPECT_TRUE(run_for(f, 1));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(count(sim::ROUTE_UPLOAD), 1u);
  EXPECT_EQ(count(sim::ROUTE_LOCK), 1u);
  EXPECT_EQ(count(sim::ROUTE_UNLOCK), 1u);
}

// Statuses after a successful upload and a successful lock, from every status they start from.
TEST_F(ProcessingTest, StatusTransitions) {
  struct Case {
    std::string from;
    std::string after_upload;  // the file closed
    std::string after_lock;    // the file open, its lock due
  };
  const std::vector<Case> cases = {
      {"", "uploaded", "locked"},
      {"downloaded", "uploaded", "locked"},
      {"uploaded", "uploaded", "locked+uploaded"},
      {"locked", "locked+uploaded", "locked"},
      {"locked+uploaded", "locked+uploaded", "locked+uploaded"},
      {"unlocked", "unlocked+uploaded", "locked"},
      {"unlocked+uploaded", "unlocked+uploaded", "locked+uploaded"},
      {"pending_delete", "unlocked+uploaded", "locked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("from '" + c.from + "'");
    std::shared_ptr<QuildoFile> up = session("up" + std::to_string(folders_) + ".docx", "v1", {.status = c.from});
    up->set_status(c.from);
    clock_.advance(1);
    save(up, "v2");
    up->update_local_file_status();
    EXPECT_TRUE(QuildoFileProbe::upload_file_policy(*up));
    EXPECT_EQ(up->status(), c.after_upload);

    std::shared_ptr<QuildoFile> lk = session("lk" + std::to_string(folders_) + ".docx", "v1", {.status = c.from});
    lk->set_status(c.from);
    open(lk);
    lk->update_local_file_status();
    EXPECT_TRUE(QuildoFileProbe::retain_lock_policy(*lk));
    EXPECT_EQ(lk->status(), c.after_lock);
  }
}

// An unchanged save is not uploaded and the session stops counting as modified; an empty save is
// never uploaded and keeps the copy from being deleted.
TEST_F(ProcessingTest, UnchangedAndEmptySavesAreNotUploaded) {
  std::shared_ptr<QuildoFile> same = session("same.docx", "v1");
  std::shared_ptr<QuildoFile> empty = session("empty.docx", "v1", {.status = "unlocked"});
  clock_.advance(3);
  save(same, "v1");
  save(empty, "");
  EXPECT_FALSE(pass(same));
  EXPECT_FALSE(same->is_modified());
  EXPECT_EQ(same->mtime, static_cast<std::int64_t>(clock_.time()));
  EXPECT_TRUE(logged(" mtime updated to: " + std::to_string(same->mtime) + " without content change"));
  // The new time is in the row too, so that the sweep after a restart does not take the copy for
  // a modified one.
  EXPECT_EQ(db().get_file(same->local_path, uid_)->mtime, same->mtime);

  EXPECT_FALSE(run_for(empty, 30));
  EXPECT_TRUE(empty->is_modified());
  EXPECT_EQ(empty->status(), "unlocked");
  EXPECT_TRUE(fs::exists(empty->local_path));
  EXPECT_EQ(count(sim::ROUTE_UPLOAD), 0u);
  EXPECT_EQ(sim_.read_file("/Docs/empty.docx"), "v1");
}

// Times are whole seconds: a second save within the second of an upload shows in its size, and is
// uploaded while the file stays open, not only when it is closed.
TEST_F(ProcessingTest, ASaveWithinTheSecondOfAnUploadIsUploadedWhileOpen) {
  std::shared_ptr<QuildoFile> f = session();
  open(f);
  EXPECT_FALSE(pass(f));
  clock_.advance(1);
  save(f, "v2");
  EXPECT_FALSE(pass(f));
  EXPECT_EQ(sim_.read_file("/Docs/plan.docx"), "v2");
  save(f, "version 3");  // the same second
  EXPECT_FALSE(run_for(f, 2));
  EXPECT_EQ(sim_.read_file("/Docs/plan.docx"), "version 3");
  EXPECT_EQ(f->status(), "locked+uploaded");
}

// A file kept open gets a refresh lock with its current token 540 s after the last success.
TEST_F(ProcessingTest, LockIsRefreshed540SecondsAfterTheLastSuccess) {
  std::shared_ptr<QuildoFile> f = session();
  open(f);
  EXPECT_FALSE(pass(f));
  const std::string token = f->lock_token;
  EXPECT_FALSE(run_for(f, 539));
  EXPECT_EQ(count(sim::ROUTE_LOCK), 1u);
  EXPECT_FALSE(run_for(f, 2));
  const std::vector<sim::RecordedRequest> locks = sim_.requests_of(sim::ROUTE_LOCK);
  ASSERT_EQ(locks.size(), 2u);
  EXPECT_EQ(locks[1].json()["lock_token"], token);
  EXPECT_EQ(f->lock_token, token);
  EXPECT_GT(sim_.lock_of("/Docs/plan.docx")->expires_at, clock_.time() + 600);
  EXPECT_TRUE(logged("Retain lock [refresh] locked: /Docs/plan.docx"));
}

// Someone else holds the lock. Without the right to lock: three attempts a second apart, then
// "locked" without a token, and closing sends an unlock whose answer (any) gives "unlocked". With
// the right: "locked" with the placeholder token and no refresh for the page.
TEST_F(ProcessingTest, LockHeldBySomeoneElse) {
  std::shared_ptr<QuildoFile> f = session("a.docx");
  sim_.lock_as("/Docs/a.docx", "bob");
  sim_.set_can_user_lock("/Docs/a.docx", false);
  open(f);
  EXPECT_FALSE(pass(f));
  EXPECT_FALSE(run_for(f, 1));
  EXPECT_EQ(f->status(), "downloaded");
  EXPECT_FALSE(run_for(f, 1));
  EXPECT_EQ(f->status(), "locked");
  EXPECT_EQ(f->lock_token, "");
  EXPECT_EQ(db().get_file(f->local_path, uid_)->status, "locked");
  EXPECT_FALSE(run_for(f, 600));  // the lock policies are off now
  EXPECT_EQ(count(sim::ROUTE_LOCK), 3u);
  EXPECT_EQ(count(sim::ROUTE_METADATA), 3u);
  EXPECT_EQ(f->push_retry.attempt(), 0);
  EXPECT_TRUE(logged("Disabling lock/unlock policies after 3 failed attempts"));
  close(f);
  EXPECT_FALSE(run_for(f, 1));
  EXPECT_EQ(count(sim::ROUTE_UNLOCK), 1u);
  EXPECT_EQ(f->status(), "unlocked");

  std::shared_ptr<QuildoFile> g = session("b.docx");
  sim_.lock_as("/Docs/b.docx", "bob");
  open(g);
  g->set_fs_refresh("required");  // the page has not taken an earlier refresh
  EXPECT_FALSE(pass(g));
  EXPECT_EQ(g->status(), "locked");
  EXPECT_EQ(g->lock_token, "DUMMY_TOKEN");
  EXPECT_EQ(g->fs_refresh(), "");
  EXPECT_TRUE(logged("User ann can still edit the file /Docs/b.docx"));
}

// A 403 without "prohibited" shows no failure notice; nine failed passes in a row, 8, 16, ...
// 1024 s apart, give the edit session up and rescue the modified copy to the Desktop.
TEST_F(ProcessingTest, RefusedUploadIsGivenUpAndRescuedAfterNineFailedPasses) {
  std::shared_ptr<QuildoFile> f = session("a.docx");
  sim_.inject(sim::ROUTE_UPLOAD, sim::Fault::answer(403, {}, std::nullopt, -1));
  clock_.advance(1);
  save(f, "mine");
  const double first = clock_.time();
  EXPECT_FALSE(pass(f));
  EXPECT_EQ(f->push_retry.attempt(), 1);
  EXPECT_EQ(f->push_retry.sleep(), 8);
  for (int i = 2; i <= 8; ++i) EXPECT_FALSE(pass_after_backoff(f)) << i;
  EXPECT_TRUE(fs::exists(f->local_path));
  EXPECT_TRUE(pass_after_backoff(f));
  EXPECT_EQ(clock_.time() - first, 8 + 16 + 32 + 64 + 128 + 256 + 512 + 1024);
  EXPECT_EQ(count(sim::ROUTE_UPLOAD), 9u);
  EXPECT_EQ(read_file(rescued("a.docx")), "mine");
  EXPECT_FALSE(fs::exists(f->local_path.parent_path()));
  EXPECT_EQ(db().get_file(f->local_path, uid_)->status, "pending_delete");  // the monitor deletes the row
  std::vector<std::string> titles = notices();
  EXPECT_EQ(std::count(titles.begin(), titles.end(), "Saving Failed"), 0);
  EXPECT_TRUE(logged("Max retries reached, giving up for file : /Docs/a.docx"));
  EXPECT_TRUE(logged("API.CFS  Retry after 8 seconds: " + sim_.url()));
  EXPECT_TRUE(logged("API.CFS  Retry no. 8"));
}

// A refusal (401, or 403 "prohibited") once the file is released and quiet spends the retries:
// that very pass gives up and rescues the copy. Other failures back off; only those that are not
// refusals show a failure notice.
TEST_F(ProcessingTest, RefusalsOfAReleasedFile) {
  struct Case {
    int status;
    sim::HeaderList headers;
    bool given_up;
    bool notified;
  };
  const std::vector<Case> cases = {
      {401, {}, true, false},
      {403, {{"X-Vantrel-ErrorCode", "prohibited"}}, true, false},
      {403, {{"x-vantrel-errorcode", "prohibited"}}, true, false},
      {403, {}, false, false},
      {500, {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string name = "r" + std::to_string(folders_) + ".docx";
    std::shared_ptr<QuildoFile> f = session(name, "v1", {.status = "unlocked"});
    clock_.advance(1);
    save(f, "mine " + name);
    f->update_local_file_status();
    clock_.advance(11);  // quiet: ready for cleanup
    sim_.inject(sim::ROUTE_UPLOAD, sim::Fault::answer(c.status, c.headers));
    EXPECT_EQ(pass(f), c.given_up);
    EXPECT_EQ(QuildoFileProbe::push_forbidden(*f), c.status != 500);
    EXPECT_EQ(f->push_retry.attempt(), c.given_up ? 9 : 1);
    EXPECT_EQ(fs::exists(rescued(name)), c.given_up);
    std::vector<std::string> titles = notices();
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "Saving Failed"), c.notified ? 1 : 0);
  }
}

// A connection error ends the pass at once and counts nothing: the monitor goes offline and repeats
// the pass later. A failed upload still shows its notice and leaves no snapshot.
TEST_F(ProcessingTest, ConnectionErrorsEndThePassUncounted) {
  struct Case {
    std::string name;
    bool save, open;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"upload", true, false, "downloaded"},
      {"lock", false, true, "downloaded"},
      {"unlock", false, false, "locked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<QuildoFile> f = session(c.name + ".docx", "v1", {.status = c.status});
    if (c.open) open(f);
    clock_.advance(1);
    if (c.save) save(f, "v2");
    f->update_local_file_status();
    sim_.go_offline();
    EXPECT_THROW(f->process_file(), ConnectionError);
    sim_.go_online();
    EXPECT_EQ(f->push_retry.attempt(), 0);
    EXPECT_EQ(QuildoFileProbe::lock(*f).attempt(), 0);
    EXPECT_EQ(f->status(), c.status);
    EXPECT_FALSE(fs::exists(QuildoFileProbe::upload_copy_path(*f)));
    std::vector<std::string> titles = notices();
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "Saving Failed"), c.save ? 1 : 0);
    EXPECT_FALSE(pass(f));  // back online: the pass is simply repeated
    EXPECT_EQ(f->status(), c.name == "upload" ? "uploaded" : c.name == "lock" ? "locked" : "unlocked");
  }
}

// A save that fails to go out for an outage and is then emptied leaves passes with nothing to send:
// they never count towards a give-up, however long the copy stays empty.
TEST_F(ProcessingTest, PassesWithoutACloudCallAfterAnOutageAreNotCounted) {
  std::shared_ptr<QuildoFile> f = session("empty.docx", "v1", {.status = "downloaded"});
  clock_.advance(1);
  save(f, "v2");
  f->update_local_file_status();
  sim_.go_offline();
  EXPECT_THROW(f->process_file(), ConnectionError);
  sim_.go_online();
  clock_.advance(1);
  save(f, "");
  const std::size_t calls = sim_.requests().size();
  EXPECT_FALSE(monitor_for(f, 3 * 3600));
  EXPECT_EQ(f->push_retry.attempt(), 0);
  EXPECT_EQ(sim_.requests().size(), calls);
  EXPECT_TRUE(fs::exists(f->local_path));
}

// ---- restarts and the sweep ---------------------------------------------------------------------

// A stored "locked" session after a restart: a closed file is unlocked in its first pass, an open
// one re-locked at once with its stored token, since the lock-refresh cache is empty.
TEST_F(ProcessingTest, RestartWithStoredLockedSessions) {
  sim_.put_file("/Docs/closed.docx", "c");
  sim_.put_file("/Docs/open.docx", "o");
  const std::string closed_token = sim_.lock_as("/Docs/closed.docx", "ann");
  const std::string open_token = sim_.lock_as("/Docs/open.docx", "ann");
  std::shared_ptr<QuildoFile> closed = session("closed.docx", "c", {.status = "locked", .lock_token = closed_token});
  std::shared_ptr<QuildoFile> opened =
      session("open.docx", "o", {.status = "locked+uploaded", .lock_token = open_token});
  lock_refresh_.update_lock_refresh_timestamp(opened->local_file_token);  // the run before the restart
  open(opened);

  // The restart: memory is lost, the database and the folders stay.
  closed.reset();
  opened.reset();
  LockRefreshRecord after_restart(clock_);
  services().restart();
  std::vector<std::string> in_use =
      cleanup(db(), [&](const db::FileRow& r) { return QuildoFile::build(r, deps(after_restart)); });
  EXPECT_EQ(in_use, std::vector<std::string>{"open.docx"});
  std::vector<std::shared_ptr<QuildoFile>> files;
  for (const db::FileRow& row : db().get_all_files()) files.push_back(QuildoFile::build(row, deps(after_restart)));
  ASSERT_EQ(files.size(), 2u);

  EXPECT_FALSE(pass(files[0]));
  EXPECT_EQ(files[0]->status(), "unlocked");
  EXPECT_FALSE(sim_.lock_of("/Docs/closed.docx"));
  ASSERT_EQ(count(sim::ROUTE_UNLOCK), 1u);
  EXPECT_EQ(sim_.requests_of(sim::ROUTE_UNLOCK)[0].json()["lock_token"], closed_token);

  EXPECT_FALSE(pass(files[1]));
  ASSERT_EQ(count(sim::ROUTE_LOCK), 1u);
  EXPECT_EQ(sim_.requests_of(sim::ROUTE_LOCK)[0].json()["lock_token"], open_token);
  EXPECT_EQ(files[1]->status(), "locked+uploaded");
  EXPECT_EQ(files[1]->lock_token, open_token);
}

// A "locked" row can be stale: the unlock before a restart went through while the database failed,
// and a colleague has locked the file since. The restored session renews with the stored token
// before its first upload; the 423 tells it the lock is not its own, so it never writes believing it
// holds the colleague's lock. An answer that says nothing (500) holds the upload back.
TEST_F(ProcessingTest, RestoredLockIsConfirmedBeforeTheFirstUpload) {
  sim_.put_file("/Docs/stale.docx", "s");
  sim_.put_file("/Docs/doubt.docx", "d");
  const std::string stale_token = sim_.lock_as("/Docs/stale.docx", "ann");
  const std::string doubt_token = sim_.lock_as("/Docs/doubt.docx", "ann");
  session("stale.docx", "s", {.status = "locked+uploaded", .lock_token = stale_token});
  session("doubt.docx", "d", {.status = "locked", .lock_token = doubt_token});
  sim_.lock_as("/Docs/stale.docx", "bob");  // ours was released before the restart, unrecorded
  sim_.set_can_user_lock("/Docs/stale.docx", false);

  services().restart();
  LockRefreshRecord after_restart(clock_);
  std::vector<std::shared_ptr<QuildoFile>> files;
  for (const db::FileRow& row : db().get_all_files()) files.push_back(QuildoFile::build(row, deps(after_restart)));
  ASSERT_EQ(files.size(), 2u);
  const std::shared_ptr<QuildoFile>& stale = files[0];
  const std::shared_ptr<QuildoFile>& doubt = files[1];
  clock_.advance(1);
  save(stale, "saved after the restart");
  save(doubt, "saved while the cloud errs");

  EXPECT_FALSE(pass(stale));
  const std::vector<sim::RecordedRequest> calls = sim_.requests();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].route, sim::ROUTE_LOCK);
  EXPECT_EQ(calls[0].json()["lock_token"], stale_token);
  EXPECT_EQ(stale->status(), "unlocked+uploaded");
  EXPECT_EQ(stale->lock_token, "");
  EXPECT_EQ(db().get_file(stale->local_path, uid_)->status, "unlocked+uploaded");
  EXPECT_EQ(sim_.read_file("/Docs/stale.docx"), "saved after the restart");  // nobody's edit is lost
  EXPECT_EQ(sim_.lock_of("/Docs/stale.docx")->user, "bob");
  EXPECT_EQ(count(sim::ROUTE_UNLOCK), 0u);  // bob's lock is not ours to release

  sim_.clear_requests();
  sim_.inject(sim::ROUTE_LOCK, sim::Fault::answer(500));
  EXPECT_FALSE(pass(doubt));
  EXPECT_EQ(count(sim::ROUTE_UPLOAD), 0u);
  EXPECT_EQ(doubt->push_retry.attempt(), 1);
  // The lock is still ours: renewed, then the save goes out, then the closed file's lock goes.
  EXPECT_FALSE(pass_after_backoff(doubt));
  const std::vector<sim::RecordedRequest> requests = sim_.requests();
  std::vector<std::string_view> routes;
  for (const sim::RecordedRequest& r : requests) routes.push_back(r.route);
  EXPECT_EQ(routes,
            (std::vector<std::string_view>{sim::ROUTE_LOCK, sim::ROUTE_LOCK, sim::ROUTE_UPLOAD, sim::ROUTE_UNLOCK}));
  EXPECT_EQ(sim_.requests_of(sim::ROUTE_LOCK)[1].json()["lock_token"], doubt_token);
  EXPECT_EQ(sim_.read_file("/Docs/doubt.docx"), "saved while the cloud errs");
  EXPECT_EQ(doubt->status(), "unlocked+uploaded");
  EXPECT_EQ(doubt->push_retry.attempt(), 0);
}

// The sweep reports open and modified copies, deletes released and very old ones with their rows
// (also when the local deletion failed and nothing is left to save), preserves the rest, and keeps
// the row of a folder that still holds unsaved work.
TEST_F(ProcessingTest, SweepAtStartUp) {
  std::shared_ptr<QuildoFile> opened = session("open.docx", "o", {.status = "locked"});
  std::shared_ptr<QuildoFile> modified = session("modified.docx", "m", {.status = "unlocked"});
  std::shared_ptr<QuildoFile> released = session("released.docx", "r", {.status = "unlocked+uploaded"});
  std::shared_ptr<QuildoFile> locked = session("locked.docx", "l", {.status = "locked"});
  std::shared_ptr<QuildoFile> old = session("old.docx", "x", {.status = "downloaded"});
  std::shared_ptr<QuildoFile> resaved = session("resaved.docx", "same size", {.status = "unlocked"});
  std::shared_ptr<QuildoFile> vanished = session("vanished.docx", "v", {.status = "pending_delete"});
  write_file(released->local_path.parent_path() / "notes.txt", "beside");
  open(opened);
  // Saved again within the second of the last upload: same time, other bytes.
  write_file(resaved->local_path, "SAME SIZE");
  stamp(resaved->local_path);
  // Untouched for longer than file_delete_max_timeout.
  const auto ancient = static_cast<std::int64_t>(clock_.time()) - FILE_DELETE_MAX_TIMEOUT - 10;
  set_mtime(old->local_path, ancient);
  db().update_file(old->local_path, "/Docs/old.docx", uid_, {.mtime = ancient, .status = "downloaded"});
  fs::remove_all(vanished->local_path.parent_path());
  clock_.advance(2);
  save(modified, "m2");
  clock_.advance(1);

  const std::vector<std::string> in_use =
      cleanup(db(), [this](const db::FileRow& r) { return QuildoFile::build(r, deps()); });
  EXPECT_EQ(in_use, (std::vector<std::string>{"open.docx", "modified.docx"}));
  std::set<std::string> rows;
  for (const db::FileRow& r : db().get_all_files()) rows.insert(fs::path(r.local_path).filename().string());
  EXPECT_EQ(rows, (std::set<std::string>{"open.docx", "modified.docx", "locked.docx", "resaved.docx"}));
  EXPECT_FALSE(fs::exists(released->local_path.parent_path()));
  EXPECT_EQ(read_file(rescued("notes.txt")), "beside");
  EXPECT_FALSE(fs::exists(old->local_path.parent_path()));
  EXPECT_EQ(read_file(resaved->local_path), "SAME SIZE");
  EXPECT_TRUE(fs::exists(locked->local_path));
  EXPECT_TRUE(logged("UTIL  Stale file detected: " + locked->str() + " - preserving"));
  EXPECT_TRUE(logged("UTIL  Stale file detected: " + released->str() + " - deleting"));
  EXPECT_TRUE(sim_.requests().empty());
}

// ---- missing copies ---------------------------------------------------------------------------

// An application that saves by deleting and re-creating keeps its edit session; a copy deleted
// for good ends it after 60 s, with every other file of its folder rescued.
TEST_F(ProcessingTest, MissingCopy) {
  std::shared_ptr<QuildoFile> f = session("a.docx", "v1", {.status = "unlocked"});
  EXPECT_FALSE(pass(f));
  fs::remove(f->local_path);
  EXPECT_FALSE(run_for(f, 59));
  save(f, "v2");
  EXPECT_FALSE(run_for(f, 1));
  EXPECT_EQ(sim_.read_file("/Docs/a.docx"), "v2");

  write_file(f->local_path.parent_path() / "other.docx", "other");
  write_file(f->local_path.parent_path() / "~$a.docx", "owner file");
  fs::remove(f->local_path);
  EXPECT_FALSE(run_for(f, 61));  // first seen missing at the first tick, more than 60 s later at the 62nd
  EXPECT_TRUE(run_for(f, 1));
  EXPECT_EQ(read_file(rescued("other.docx")), "other");
  EXPECT_FALSE(fs::exists(f->local_path.parent_path()));
  EXPECT_TRUE(logged("Cleanup file '/Docs/a.docx' " + std::to_string(uid_) + " - missing for 60 sec"));
  EXPECT_EQ(db().get_file(f->local_path, uid_)->status, "pending_delete");
}

// ---- offline notices and the rescue scan -------------------------------------------------------

TEST_F(ProcessingTest, OfflineNoticeOncePerSave) {
  std::shared_ptr<QuildoFile> f = session();
  f->update_local_file_status();
  f->notify_offline();
  clock_.advance(1);
  save(f, "v2");
  f->update_local_file_status();
  f->notify_offline();
  f->notify_offline();
  clock_.advance(1);
  save(f, "v3");
  f->update_local_file_status();
  f->notify_offline();
  EXPECT_EQ(notices(), (std::vector<std::string>{"No internet connection", "No internet connection"}));
}

// Every 60th pass a document written beside the local copy goes to the Desktop; the copy stays.
TEST_F(ProcessingTest, RescueScanEverySixtiethPass) {
  std::shared_ptr<QuildoFile> f = session();
  open(f);
  write_file(f->local_path.parent_path() / "plan (1).docx", "beside");
  EXPECT_FALSE(run_for(f, 59));
  EXPECT_TRUE(fs::exists(f->local_path.parent_path() / "plan (1).docx"));
  EXPECT_FALSE(run_for(f, 1));
  EXPECT_EQ(read_file(rescued("plan (1).docx")), "beside");
  EXPECT_TRUE(fs::exists(f->local_path));
}

// ---- mends: no save is lost --------------------------------------------------------------------

// The snapshot is checked against a second look at the file: a copy whose size or time moved
// since the pass observed it, or whose length is not the observed size, is not uploaded; the next
// pass uploads what the file then holds.
TEST_F(ProcessingTest, SnapshotOfAFileThatMovedIsNotUploaded) {
  struct Case {
    std::string name;
    std::string second_write;
    int later;  // seconds of the second write after the observed one
  };
  const std::vector<Case> cases = {
      {"grew in the same second", "first half and the second half", 0},
      {"same size, a second later", "FIRST HALF", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<QuildoFile> f = session("s" + std::to_string(folders_) + ".docx");
    const std::string cloud = f->fs_path;
    clock_.advance(1);
    save(f, "first half");
    f->update_local_file_status();  // the pass observes the half-written file...
    clock_.advance(c.later);
    save(f, c.second_write);  // ...and the application finishes before the copy is read
    f->process_file();
    EXPECT_EQ(sim_.read_file(cloud), "v1");
    EXPECT_TRUE(f->is_modified());
    EXPECT_FALSE(fs::exists(QuildoFileProbe::upload_copy_path(*f)));
    EXPECT_FALSE(run_for(f, 1));
    EXPECT_EQ(sim_.read_file(cloud), c.second_write);
    EXPECT_FALSE(f->is_modified());
  }
  EXPECT_TRUE(logged("changed while it was copied"));
}

// Two saves of one size in the second of an upload leave time and size as they were: the deletion
// compares the content too, postpones, and the next pass uploads the last save. With give-up the
// copy is rescued instead.
TEST_F(ProcessingTest, DeletionComparesTheContent) {
  std::shared_ptr<QuildoFile> f = session("a.docx", "v1", {.status = "unlocked"});
  clock_.advance(1);
  save(f, "v2");
  EXPECT_FALSE(pass(f));
  ASSERT_EQ(sim_.read_file("/Docs/a.docx"), "v2");
  save(f, "v3");
  EXPECT_TRUE(f->get_and_clear_fs_refresh());
  EXPECT_FALSE(run_for(f, 12));  // quiet for more than 10 s: "pending_delete", and the deletion postponed
  EXPECT_TRUE(logged("File modification detected during delete " + f->local_path.string() + " - postponing"));
  EXPECT_TRUE(fs::exists(f->local_path));
  EXPECT_FALSE(run_for(f, 1));
  EXPECT_EQ(sim_.read_file("/Docs/a.docx"), "v3");
  EXPECT_EQ(f->status(), "pending_delete");  // still quiet: it waits for the page again
  EXPECT_TRUE(f->get_and_clear_fs_refresh());
  EXPECT_TRUE(run_for(f, 1));
  EXPECT_EQ(count(sim::ROUTE_UPLOAD), 2u);

  std::shared_ptr<QuildoFile> g = session("b.docx");
  save(g, "v2 in the same second");
  g->update_local_file_status();
  EXPECT_FALSE(g->is_modified());
  EXPECT_TRUE(QuildoFileProbe::give_up_processing(*g));
  EXPECT_EQ(read_file(rescued("b.docx")), "v2 in the same second");
}

// A give-up whose rescue fails keeps the edit session, its row and its folder, whatever the copy
// is called (the walk of the folder skips the readme's name and temporary names); once the
// Desktop can be written, the next give-up rescues it.
TEST_F(ProcessingTest, GiveUpWithAFailedRescueKeepsTheFolder) {
  for (const std::string name : {"plan.docx", "README.txt", "report.tmp"}) {
    SCOPED_TRACE(name);
    std::shared_ptr<QuildoFile> f = session(name, "v1", {.status = "unlocked+uploaded"});
    const fs::path folder = f->local_path.parent_path();
    sim_.inject(sim::ROUTE_UPLOAD, sim::Fault::answer(500, {}, std::nullopt, -1));
    block_rescue();
    clock_.advance(1);
    save(f, "mine");
    f->push_retry.expend();
    EXPECT_FALSE(pass(f));
    EXPECT_EQ(read_file(f->local_path), "mine");
    EXPECT_EQ(db().get_file(f->local_path, uid_)->status, "pending_delete");

    fs::remove(home_ / "rescue");
    EXPECT_TRUE(pass_after_backoff(f));
    EXPECT_EQ(read_file(rescued(name)), "mine");
    EXPECT_FALSE(fs::exists(folder));
    sim_.clear_faults();
  }

  // The copy vanished for good, and a document beside it cannot be rescued yet. (The token is one
  // whose unlock attempts ran out.)
  std::shared_ptr<QuildoFile> f = session("gone.docx", "v1", {.status = "unlocked", .lock_token = "t-1"});
  write_file(f->local_path.parent_path() / "beside.docx", "beside");
  block_rescue();
  fs::remove(f->local_path);
  EXPECT_FALSE(run_for(f, 62));
  EXPECT_TRUE(fs::exists(f->local_path.parent_path() / "beside.docx"));
  EXPECT_FALSE(f->push_retry.wait(0));  // the next give-up waits for the back-off
  const db::FileRow row = *db().get_file(f->local_path, uid_);
  EXPECT_EQ(row.status, "pending_delete");
  EXPECT_EQ(row.lock_token, "");
  fs::remove(home_ / "rescue");
  EXPECT_TRUE(pass_after_backoff(f));
  EXPECT_EQ(read_file(rescued("beside.docx")), "beside");
}

// A failed refresh keeps the held token and the pending refresh of an upload in the same pass; a
// failed unlock keeps the token for the next unlock.
TEST_F(ProcessingTest, FailedLockOrUnlockKeepsTokenAndRefreshFlag) {
  std::shared_ptr<QuildoFile> f = session();
  open(f);
  EXPECT_FALSE(pass(f));
  const std::string token = f->lock_token;
  EXPECT_TRUE(f->get_and_clear_fs_refresh());
  clock_.advance(541);
  save(f, "v2");
  sim_.inject(sim::ROUTE_LOCK, sim::Fault::answer(500));
  EXPECT_FALSE(pass(f));
  EXPECT_EQ(sim_.read_file("/Docs/plan.docx"), "v2");
  EXPECT_EQ(f->lock_token, token);
  EXPECT_EQ(f->fs_refresh(), "required");
  EXPECT_EQ(db().get_file(f->local_path, uid_)->lock_token, token);

  close(f);
  sim_.inject(sim::ROUTE_UNLOCK, sim::Fault::answer(500));
  EXPECT_FALSE(run_for(f, 1));
  EXPECT_EQ(f->lock_token, token);
  EXPECT_EQ(f->status(), "locked+uploaded");
  EXPECT_FALSE(run_for(f, 1));
  const std::vector<sim::RecordedRequest> unlocks = sim_.requests_of(sim::ROUTE_UNLOCK);
  ASSERT_EQ(unlocks.size(), 2u);
  EXPECT_EQ(unlocks[1].json()["lock_token"], token);
  EXPECT_EQ(f->status(), "unlocked+uploaded");
  EXPECT_FALSE(sim_.lock_of("/Docs/plan.docx"));
}

// While failed uploads back off, the held lock of an open file is still renewed when due, and the
// renewal leaves the back-off as it was.
TEST_F(ProcessingTest, LockIsRenewedDuringBackOff) {
  std::shared_ptr<QuildoFile> f = session();
  open(f);
  EXPECT_FALSE(pass(f));
  const double locked_at = clock_.time();
  sim_.inject(sim::ROUTE_UPLOAD, sim::Fault::answer(500, {}, std::nullopt, -1));
  clock_.advance(1);
  save(f, "v2");
  std::int64_t attempts_at_renewal = -1;
  for (int i = 0; i < 700; ++i) {
    clock_.advance(1);
    if (f->push_retry.wait(0)) {
      EXPECT_FALSE(pass(f));
    } else {
      const std::size_t locks = count(sim::ROUTE_LOCK);
      const std::int64_t attempts = f->push_retry.attempt();
      f->renew_lock_during_backoff();
      if (count(sim::ROUTE_LOCK) != locks) {
        attempts_at_renewal = attempts;
        EXPECT_EQ(f->push_retry.attempt(), attempts);
        EXPECT_FALSE(QuildoFileProbe::push_success(*f));
      }
    }
  }
  // Back-offs of 8, 16, ... 256 s end 505 s after the save, the next one lasts 512 s: the lock
  // taken at 0 is renewed at 541 and 1082 would be next.
  EXPECT_EQ(attempts_at_renewal, 7);
  const std::vector<sim::RecordedRequest> locks = sim_.requests_of(sim::ROUTE_LOCK);
  ASSERT_EQ(locks.size(), 2u);
  EXPECT_EQ(locks[1].json()["lock_token"], f->lock_token);
  EXPECT_GT(sim_.lock_of("/Docs/plan.docx")->expires_at, locked_at + 541 + 600);
  EXPECT_EQ(sim_.read_file("/Docs/plan.docx"), "v1");
}

// An answer the pass cannot read counts as a failed pass and is raised on for the monitor's log;
// so does a redirect (not followed). The count gives up like any other.
TEST_F(ProcessingTest, UnexpectedAnswersCountAsFailedPasses) {
  struct Case {
    std::string name;
    std::string_view route;
    sim::Fault fault;
    bool raises;  // the pass raises the error on for the monitor's log
  };
  const std::vector<Case> cases = {
      {"lock answer not JSON", sim::ROUTE_LOCK, sim::Fault::answer(200, {}, "<html>"), true},
      {"lock token not text", sim::ROUTE_LOCK, sim::Fault::answer(200, {}, R"({"lock_token": 5})"), true},
      {"lock token too long", sim::ROUTE_LOCK,
       sim::Fault::answer(200, {}, R"({"lock_token": ")" + std::string(5000, 'x') + R"("})"), true},
      {"upload redirected", sim::ROUTE_UPLOAD, sim::Fault::answer(302, {{"Location", "/elsewhere"}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Open for the lock cases; a closed file makes no other call that could set the outcome.
    std::shared_ptr<QuildoFile> f = session("u" + std::to_string(folders_) + ".docx");
    if (c.route == sim::ROUTE_LOCK) open(f);
    clock_.advance(1);
    save(f, "v2");
    sim_.inject(c.route, c.fault);
    f->update_local_file_status();
    if (c.raises) {
      EXPECT_THROW(f->process_file(), std::exception);
    } else {
      f->process_file();
    }
    EXPECT_FALSE(QuildoFileProbe::push_success(*f));
    EXPECT_EQ(f->push_retry.attempt(), 1);
    EXPECT_EQ(f->lock_token, "");
  }
  EXPECT_EQ(sim_.read_file("/Docs/u3.docx"), "v1");  // the redirected upload

  // The monitor's count of a failed pass gives up at the ninth.
  std::shared_ptr<QuildoFile> f = session("count.docx");
  for (int i = 1; i < 9; ++i) f->register_failed_pass();
  EXPECT_THROW(f->register_failed_pass(), DiscardFileException);
}

// A folder the walk cannot read may hold documents: the finished edit session keeps its folder
// (and its row) until a walk sees everything.
TEST_F(ProcessingTest, IncompleteWalkDeletesNothing) {
  std::shared_ptr<QuildoFile> f = session("plan.docx", "v1", {.status = "unlocked"});
  const fs::path folder = f->local_path.parent_path();
  testing::DeepFolder deep(folder);
  EXPECT_FALSE(run_for(f, 30));
  EXPECT_EQ(f->status(), "pending_delete");
  EXPECT_TRUE(fs::exists(folder / "deep"));
  EXPECT_TRUE(fs::exists(f->local_path));
  EXPECT_TRUE(logged("Incomplete walk of"));
  deep.remove();
  EXPECT_TRUE(run_for(f, 1));
  EXPECT_FALSE(fs::exists(folder));
}

// A document beside the copy whose name differs from it only in letter case is a file of its own:
// it is rescued when the edit session ends.
TEST_F(ProcessingTest, DocumentNamedLikeTheCopyInAnotherCaseIsRescued) {
  std::shared_ptr<QuildoFile> f = session("notes.txt", "v1", {.status = "unlocked"});
  write_file(f->local_path.parent_path() / "Notes.txt", "beside");
  EXPECT_TRUE(run_for(f, 12));
  EXPECT_EQ(read_file(rescued("Notes.txt")), "beside");
}

// The row write after a good upload fails for half an hour: the pass is not failed, the open file
// keeps its lock and its session, and the row is written once the database takes writes again.
TEST_F(ProcessingTest, RowWriteFailureAfterAGoodUploadIsNoFailedPass) {
  std::shared_ptr<QuildoFile> f = session();
  open(f);
  EXPECT_FALSE(pass(f));
  const std::string token = f->lock_token;
  {
    RowWritesFail busy(home_ / "test.db");
    clock_.advance(1);
    save(f, "v2");
    EXPECT_FALSE(monitor_for(f, 2100));
    EXPECT_EQ(sim_.read_file("/Docs/plan.docx"), "v2");
    EXPECT_EQ(count(sim::ROUTE_UPLOAD), 1u);
    EXPECT_EQ(f->push_retry.attempt(), 0);
    EXPECT_TRUE(fs::exists(f->local_path));
    EXPECT_GE(count(sim::ROUTE_LOCK), 4u);  // renewed every 540 s
    ASSERT_TRUE(sim_.lock_of("/Docs/plan.docx"));
    EXPECT_EQ(sim_.lock_of("/Docs/plan.docx")->token, token);
    EXPECT_EQ(db().get_file(f->local_path, uid_)->status, "locked");
    EXPECT_TRUE(logged("Cannot write the row of /Docs/plan.docx"));
  }
  EXPECT_FALSE(monitor_for(f, 1));
  const db::FileRow row = *db().get_file(f->local_path, uid_);
  EXPECT_EQ(row.status, "locked+uploaded");
  EXPECT_EQ(row.checksum, get_checksum(f->local_path));
}

// A file opened again while its row cannot be written is not locked: a restart would read an
// unlocked row and leave the lock held until it lapses. Once the row is written, the lock follows.
TEST_F(ProcessingTest, NoNewLockWhileItsRowCannotBeWritten) {
  std::shared_ptr<QuildoFile> f = session();
  EXPECT_FALSE(pass(f));  // closed: nothing to lock
  {
    RowWritesFail busy(home_ / "test.db");
    clock_.advance(1);
    save(f, "v2");
    EXPECT_FALSE(run_for(f, 2));
    EXPECT_EQ(sim_.read_file("/Docs/plan.docx"), "v2");
    open(f);
    EXPECT_FALSE(run_for(f, 30));
    EXPECT_EQ(count(sim::ROUTE_LOCK), 0u);
    EXPECT_FALSE(sim_.lock_of("/Docs/plan.docx"));
    EXPECT_EQ(db().get_file(f->local_path, uid_)->status, "downloaded");
  }
  EXPECT_FALSE(run_for(f, 1));
  EXPECT_TRUE(sim_.lock_of("/Docs/plan.docx"));
  EXPECT_EQ(db().get_file(f->local_path, uid_)->status, "locked+uploaded");
}

// Given up while the application keeps the file open: a copy goes to the Desktop at once with its
// notice, the lock stays renewed, and the file is moved and the lock released only once closed. A
// final copy equal to the one already rescued is not rescued twice.
TEST_F(ProcessingTest, GiveUpOfAnOpenFileWaitsForTheClose) {
  struct Case {
    std::string name;
    std::string save_after_give_up;  // empty: none
    std::vector<std::string> desktop;
  };
  const std::vector<Case> cases = {
      {"a.docx", "", {"a.docx"}},
      {"b.docx", "later", {"b.docx", "b_1.docx"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<QuildoFile> f = session(c.name);
    const std::size_t unlocks = count(sim::ROUTE_UNLOCK);
    open(f);
    EXPECT_FALSE(pass(f));
    sim_.inject(sim::ROUTE_UPLOAD, sim::Fault::answer(500, {}, std::nullopt, -1));
    clock_.advance(1);
    save(f, "mine");
    notices();
    int waited = 0;
    while (!fs::exists(rescued(c.name)) && waited < 2100) {
      ASSERT_FALSE(monitor_for(f, 1));
      ++waited;
    }
    ASSERT_TRUE(fs::exists(rescued(c.name))) << "never given up";
    EXPECT_EQ(read_file(rescued(c.name)), "mine");
    const std::vector<std::string> titles = notices();
    EXPECT_NE(std::find(titles.begin(), titles.end(), "Quildo could not save " + c.name), titles.end());
    EXPECT_EQ(read_file(f->local_path), "mine");
    // The monitor counts connection errors to a cloud that does not answer as failed passes: a
    // back-off spent again gives nothing up a second time (no second Desktop copy of one save).
    for (int i = 0; i < 12; ++i) EXPECT_NO_THROW(f->register_failed_pass());

    const std::size_t locks = count(sim::ROUTE_LOCK);
    if (!c.save_after_give_up.empty()) save(f, c.save_after_give_up);
    EXPECT_FALSE(monitor_for(f, 1200));
    EXPECT_GE(count(sim::ROUTE_LOCK), locks + 2);
    ASSERT_TRUE(sim_.lock_of("/Docs/" + c.name));
    EXPECT_EQ(sim_.lock_of("/Docs/" + c.name)->token, f->lock_token);
    EXPECT_TRUE(fs::exists(f->local_path));
    EXPECT_EQ(count(sim::ROUTE_UNLOCK), unlocks);

    close(f);
    EXPECT_TRUE(monitor_for(f, 2));
    EXPECT_FALSE(sim_.lock_of("/Docs/" + c.name));
    EXPECT_EQ(count(sim::ROUTE_UNLOCK), unlocks + 1);
    EXPECT_FALSE(fs::exists(f->local_path.parent_path()));
    std::vector<std::string> desktop;
    for (const auto& e : fs::directory_iterator(rescued(c.name).parent_path())) {
      desktop.push_back(e.path().filename().string());
    }
    std::sort(desktop.begin(), desktop.end());
    EXPECT_EQ(desktop, c.desktop);
    if (!c.save_after_give_up.empty()) {
      EXPECT_EQ(read_file(rescued(desktop.back())), c.save_after_give_up);
    }
    sim_.clear_faults();
    fs::remove_all(home_ / "rescue");
  }
}

// Closing unlocks; a file opened again seconds later is locked in its next pass.
TEST_F(ProcessingTest, ReopenedFileIsLockedAtOnce) {
  std::shared_ptr<QuildoFile> f = session();
  open(f);
  EXPECT_FALSE(pass(f));
  close(f);
  EXPECT_FALSE(run_for(f, 1));
  EXPECT_EQ(f->status(), "unlocked");
  EXPECT_FALSE(sim_.lock_of("/Docs/plan.docx"));
  clock_.advance(5);
  open(f);
  EXPECT_FALSE(run_for(f, 1));
  EXPECT_EQ(count(sim::ROUTE_LOCK), 2u);
  EXPECT_EQ(f->status(), "locked");
  ASSERT_TRUE(sim_.lock_of("/Docs/plan.docx"));
}

// A file closed before its last save is in the cloud keeps its lock, renewed while the upload is
// retried, whether the cloud refuses the upload or the snapshot cannot be written beside the copy;
// the unlock follows the upload. That holds too for a second save in the second of an upload made
// while the file was open, of the same size and put in place by renaming a new file over the copy:
// it changes neither the time nor the size that a pass observes.
TEST_F(ProcessingTest, ClosedFileKeepsItsLockUntilItsSaveIsUploaded) {
  enum class Fault { none, refused, frozen_folder };  // frozen: the edit folder takes no new file
  struct Case {
    std::string name;
    Fault fault;
    bool same_second;
  };
  const std::vector<Case> cases = {
      {"refused.docx", Fault::refused, false},
      {"same second.docx", Fault::none, true},
      {"same second refused.docx", Fault::refused, true},
      {"frozen.docx", Fault::frozen_folder, false},  // last: it skips where folders cannot be frozen
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<QuildoFile> f = session(c.name);
    const std::string cloud = "/Docs/" + c.name;
    open(f);
    EXPECT_FALSE(pass(f));
    const std::string token = f->lock_token;
    clock_.advance(1);
    std::string before = "v1";
    if (c.same_second) {
      save(f, "v2");
      EXPECT_FALSE(pass(f));
      ASSERT_EQ(sim_.read_file(cloud), "v2");
      before = "v2";
      const fs::path fresh = f->local_path.parent_path() / "fresh.tmp";
      write_file(fresh, "v3");
      stamp(fresh);
      fs::rename(fresh, f->local_path);
    } else {
      save(f, "mine");
    }
    const std::string last = read_file(f->local_path);
    const std::size_t locks = count(sim::ROUTE_LOCK);
    const std::size_t unlocks = count(sim::ROUTE_UNLOCK);
    close(f);
    if (c.fault != Fault::none) {
      std::optional<testing::ImmutableFolder> frozen;
      if (c.fault == Fault::frozen_folder) {
        frozen.emplace(f->local_path.parent_path());
        if (!frozen->ok()) GTEST_SKIP() << "cannot make a folder immutable here";
      } else {
        sim_.inject(sim::ROUTE_UPLOAD, sim::Fault::answer(500, {}, std::nullopt, -1));
      }
      EXPECT_FALSE(monitor_for(f, 1300));
      EXPECT_EQ(sim_.read_file(cloud), before);
      EXPECT_EQ(count(sim::ROUTE_UNLOCK), unlocks);
      EXPECT_GE(count(sim::ROUTE_LOCK), locks + 2);  // renewed every 540 s
      ASSERT_TRUE(sim_.lock_of(cloud));
      EXPECT_EQ(sim_.lock_of(cloud)->token, token);
      sim_.clear_faults();
    }
    // The upload and the unlock come in one pass (the end of the session too, once the page has
    // not looked for long); until then the lock is held.
    bool ended = false;
    for (int waited = 0; !ended && count(sim::ROUTE_UNLOCK) == unlocks && waited < 1100; ++waited) {
      ASSERT_TRUE(sim_.lock_of(cloud)) << "released before the upload";
      ended = monitor_for(f, 1);
    }
    EXPECT_EQ(sim_.read_file(cloud), last);
    EXPECT_FALSE(sim_.lock_of(cloud));
    const std::vector<sim::RecordedRequest> unlocked = sim_.requests_of(sim::ROUTE_UNLOCK);
    ASSERT_EQ(unlocked.size(), unlocks + 1);
    EXPECT_GT(unlocked.back().seq, sim_.requests_of(sim::ROUTE_UPLOAD).back().seq);
  }
}

// Intervals run on the monotonic clock: a wall clock set back an hour neither delays the renewal
// of a held lock nor the end of an edit session whose copy is gone; one set forward hurries none.
TEST_F(ProcessingTest, WallClockJumpsDoNotMoveIntervals) {
  for (const double jump : {-3600.0, 3600.0}) {
    SCOPED_TRACE(jump);
    WallJumpClock wall(clock_);
    LockRefreshRecord record(wall);
    session_clock_ = &wall;
    session_record_ = &record;
    std::shared_ptr<QuildoFile> f = session("j" + std::to_string(folders_) + ".docx");
    open(f);
    EXPECT_FALSE(pass(f));
    const std::size_t locks = count(sim::ROUTE_LOCK);
    wall.jump(jump);
    EXPECT_FALSE(run_for(f, 539));
    EXPECT_EQ(count(sim::ROUTE_LOCK), locks);
    EXPECT_FALSE(run_for(f, 2));
    EXPECT_EQ(count(sim::ROUTE_LOCK), locks + 1);

    close(f);
    EXPECT_FALSE(run_for(f, 1));
    fs::remove(f->local_path);
    EXPECT_FALSE(run_for(f, 1));
    wall.jump(-jump);
    EXPECT_FALSE(run_for(f, 59));
    EXPECT_TRUE(run_for(f, 3));
    session_clock_ = &clock_;
    session_record_ = &lock_refresh_;
  }
}

// A cloud file called like the upload snapshot, in any letter case, is never copied onto itself.
TEST_F(ProcessingTest, SnapshotNeverHasTheLocalCopysName) {
  for (const std::string name : {"__qd_upload_copy", "__QD_Upload_Copy"}) {
    SCOPED_TRACE(name);
    std::shared_ptr<QuildoFile> f = session(name);
    EXPECT_EQ(QuildoFileProbe::upload_copy_path(*f).filename(), "__qd_upload_copy.tmp");
    clock_.advance(1);
    save(f, "mine");
    EXPECT_FALSE(pass(f));
    EXPECT_EQ(sim_.read_file("/Docs/" + name), "mine");
    EXPECT_EQ(read_file(f->local_path), "mine");
    EXPECT_FALSE(fs::exists(QuildoFileProbe::upload_copy_path(*f)));
  }
}

}  // namespace
}  // namespace quildo

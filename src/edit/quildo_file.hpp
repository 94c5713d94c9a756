// SPDX-License-Identifier: Apache-2.0
// Edit-session records. A QuildoFile is one cloud file downloaded into a private edit folder and
// watched until its local copy can go: the persisted fields mirror its `fsfile` row, the runtime
// fields live in memory only. LocalFileStatus is the last observed state of the local copy.
//
// Threads: the monitor task's thread owns a QuildoFile and calls everything on it; web request
// threads only poll the refresh flag (get_and_clear_fs_refresh) and read the status. The UI lock
// guards `status`, `fs_refresh` and `last_ui_check` between them; everything else is the monitor
// thread's alone.
//
// Errors: build() turns every failure into nullptr (logged). set_vantrel_obj() deletes the row
// only when its user is really absent or unusable (UserUnresolvedError); any other failure, such
// as a database busy for a moment, keeps the row for the next load and is raised as it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "const/client_const.hpp"
#include "core/clock.hpp"
#include "edit/lock_cache.hpp"
#include "http_client/retry.hpp"
#include "state/db.hpp"

namespace quildo {

class LockRefreshRecord;
class NotificationQueue;
class Platform;
class Response;
class Vantrel;
class VantrelCache;

// The user row of an edit session is missing or lacks its user name or cloud URL.
class UserUnresolvedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An answer of the cloud that a processing pass cannot read (a lock token that is not text or is
// too long), or an edit session without a cloud client. Counted as a failed pass.
class CloudAnswerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised out of a processing pass when the edit session is finished (deleted or given up): the
// monitor unregisters it. Carries nothing.
class DiscardFileException : public std::runtime_error {
 public:
  DiscardFileException() : std::runtime_error("edit session finished") {}
};

// What edit sessions use, built once by start-up (make_edit_deps) and handed to the store, the
// monitor, the sweep and the edit endpoints. Every field is required; the objects behind the
// references and functions must outlive every edit session. Tests put their own seams in the
// function fields (a busy database, a file another program holds open, a cloud of their own).
struct EditDeps {
  Clock& clock;
  db::Database& db;
  NotificationQueue& notifications;
  // When each session's cloud lock last succeeded; one record per process.
  LockRefreshRecord& lock_refresh;
  // The user row of a local user id (Database::get_user_details).
  std::function<std::optional<db::UserRow>(std::int64_t)> get_user_details;
  // The cloud client of a (user name, cloud URL) pair (VantrelCache::get_vantrel_obj).
  std::function<std::shared_ptr<Vantrel>(std::string_view, std::string_view)> get_vantrel_obj;
  // Whether another program holds the local file open (Platform::is_file_locked).
  std::function<bool(const std::filesystem::path&)> is_locked;
  // The Desktop folder that rescued files go to, asked afresh for every rescue (get_rescue_root).
  std::function<std::filesystem::path()> rescue_root;
  long long file_delete_max_timeout = FILE_DELETE_MAX_TIMEOUT;      // seconds; start-up gives the configured value
  long long retry_connection_interval = RETRY_CONNECTION_INTERVAL;  // seconds; likewise
};

// The edit sessions' seams on the real objects: the database's user rows, the cache's cloud
// clients, the platform's open-file listing and the Desktop folder of this system.
EditDeps make_edit_deps(Clock& clock, db::Database& db, VantrelCache& clouds, Platform& platform,
                        NotificationQueue& notifications, LockRefreshRecord& lock_refresh);

// The change times (`*_updated`, `checked`, `updated`) are monotonic seconds, 0 for never: the
// intervals between observations survive a wall clock that is set back or forward.
class LocalFileStatus {
 public:
  LocalFileStatus(std::filesystem::path path, const Clock& clock);

  // Records one observation. An absent value leaves its field alone; a modification time compares
  // together with the size. True, with a log line, when anything changed.
  bool update(std::optional<std::int64_t> mtime, std::int64_t size = 0, std::optional<bool> is_locked = std::nullopt,
              std::optional<bool> is_deleted = std::nullopt);
  // Deleted for more than FILE_CLEANUP_DELAY at the last observation.
  bool should_cleanup() const;
  // Unchanged for more than FILE_CHANGED_RECENTLY_TIME at the last observation.
  bool is_not_changed_recently() const;
  std::string str() const;

  std::filesystem::path path;
  std::string short_path;  // the last three components, for log lines
  std::int64_t mtime = 0;
  std::int64_t size = 0;
  double mtime_updated = 0;
  bool is_locked = false;
  double is_locked_updated = 0;
  bool is_deleted = false;
  double is_deleted_updated = 0;
  double checked = 0;
  double updated = 0;

 private:
  const Clock* clock_;
};

class QuildoFile {
 public:
  QuildoFile(const db::FileRow& row, EditDeps deps);
  QuildoFile(const QuildoFile&) = delete;
  QuildoFile& operator=(const QuildoFile&) = delete;

  // A resolved edit session from a row, or nullptr after "Cannot load QuildoFile: {0}".
  static std::shared_ptr<QuildoFile> build(const db::FileRow& row, const EditDeps& deps);

  // Observes the local copy; true when anything changed.
  bool update_local_file_status();

  // Web thread: takes the refresh flag; true when it asked for a refresh.
  bool get_and_clear_fs_refresh();
  // Monitor thread: true when the web page has taken the flag, or has not polled for
  // UI_REFRESH_WAIT_TIMEOUT (the flag is then dropped).
  bool is_refreshed_in_fs();
  bool is_open_for_edit() const;
  bool is_modified() const;
  bool is_lock_required() const;
  bool is_locked_in_fs() const;
  bool is_lock_released() const;
  bool is_uploaded() const;
  bool is_ready_for_cleanup() const;
  bool is_lock_refresh_required() const;
  bool is_very_old() const;

  // ---- processing (monitor thread) -----------------------------------------------------------
  // One processing pass: upload saved changes, lock while open, release when closed, delete once
  // finished, rescue scan, back-off bookkeeping. Raises DiscardFileException when the edit session
  // is finished and ConnectionError (http_client) when the cloud cannot be reached; nothing is
  // counted then. An answer of the cloud that cannot be read (CloudAnswerError, another
  // RequestException) counts as a failed pass (back-off, in the end a give-up) and is raised on for
  // the caller's log. Only cloud calls decide whether a pass failed: any other error (the database,
  // the local disk) is raised on uncounted and the next pass repeats the work; a row that could not
  // be written after a cloud call is written again at the start of the next pass.
  //
  // A give-up while the application still has the file open saves a copy to the Desktop at once,
  // keeps the lock renewed, and moves the final copy and releases the lock once the file is closed.
  void process_file();
  // While push_retry waits, renews a held lock that is due (only that; nothing else of a pass).
  // ConnectionError propagates like in a pass.
  void renew_lock_during_backoff();
  // Counts one failed pass (push_success false, push_retry delayed); gives the edit session up and
  // raises DiscardFileException once the retries are spent (and everything was rescued).
  void register_failed_pass();
  // Deletes the local copy and its folder, rescuing what was not uploaded. True when both are gone.
  // Without give-up a copy that differs from the last upload (time or digest) is kept and the
  // deletion postponed; with give-up it is rescued. A file that cannot be rescued, or a walk of the
  // folder that could not see everything, keeps the folder with an unchanged copy in it (false), so
  // that a later attempt finds them again.
  bool process_delete(bool give_up = false);
  // The edit folder is still there (a deletion that kept it, say after a walk that met a scratch
  // folder vanishing, or a rescue that failed).
  bool folder_remains() const;
  // Offline sweep: tells the user once per modification time that a change could not be saved.
  void notify_offline();

  std::string str() const;

  // UI-locked fields.
  std::string status() const;
  void set_status(std::string status);
  std::string fs_refresh() const;
  void set_fs_refresh(std::string flag);

  // Persisted fields (monitor thread).
  const std::filesystem::path local_path;
  std::string fs_path;
  std::int64_t mtime = 0;
  std::string checksum;
  std::string lock_token;
  const std::int64_t local_user_id;
  const std::uint32_t local_file_token;

  // Runtime fields (monitor thread).
  std::shared_ptr<Vantrel> vantrel_obj;
  std::optional<std::string> username;
  std::optional<std::string> domain;
  std::string storage_type;
  Retry push_retry;

 private:
  // Tests drive single steps of a pass and read its bookkeeping through it
  // (tests/support/quildo_file_probe.hpp).
  friend struct QuildoFileProbe;

  // Writes the persisted fields to the edit-session row.
  void commit_state();

  // Resolves user name, domain, store name and cloud client from the user row. See the header
  // comment for which failures delete the row.
  void set_vantrel_obj();
  // Sets `domain` to the first label of the row's cloud URL host; false (logged) without one.
  bool set_vantrel_domain(const std::optional<db::UserRow>& row);
  // Rescues one file of the edit folder to the Desktop, under the cloud file's folder, and queues
  // the notice. True when moved.
  bool _move_to_desktop_and_notify(const std::filesystem::path& path,
                                   const std::optional<std::filesystem::path>& folder = std::nullopt);
  // Rescues every non-temporary file of the edit folder (the local copy too unless excluded).
  // Every file is attempted; true when all moved (or there was none).
  bool move_non_uploaded_files(bool exclude = false);

  // Marks the edit session "pending_delete" without a lock token and deletes it with give-up.
  // True when the folder is gone; false when something could not be rescued: the edit session
  // must then stay (its row watches the folder) and the give-up is tried again later.
  bool give_up_processing();

  // The policies of a pass, in the order process_file runs them.
  bool is_local_file_available();
  bool upload_file_policy();
  bool retain_lock_policy();
  bool release_lock_policy();
  // A held lock stays while the application has the file open, and after the close as long as a
  // save is not in the cloud yet: nobody may write over a change that is still only here. An empty
  // copy is never uploaded, so it keeps no lock.
  bool _keeps_lock() const;
  bool delete_local_file_policy();
  void preserve_unexpected_files_policy();

  // The upload snapshot beside the local copy and the SHA-224 digest of exactly its bytes.
  struct UploadCopy {
    std::filesystem::path path;
    std::string digest;
  };
  // Snapshots the local copy from one read. No snapshot for an empty copy, on an OS error (a
  // warning) or when the copy changed while it was read (size, time or copied length moved): the
  // next pass tries again.
  std::optional<UploadCopy> prepare_upload_copy();
  // The snapshot's path: UPLOAD_COPY_FILENAME in the edit folder, unless the local copy has that
  // name in some letter case.
  std::filesystem::path upload_copy_path() const;
  // Uploads the snapshot; on 200 records the new time and digest and asks the page to refresh.
  void process_push(const std::filesystem::path& copy_path, std::int64_t new_mtime, const std::string& new_checksum);

  // What a lock or unlock attempt yields.
  struct LockOutcome {
    std::string lock_token;
    std::string fs_refresh;
    bool succeeded = false;
    bool held_by_other = false;  // 423, and the user may not lock the file meanwhile
  };
  LockOutcome _lock_file();
  LockOutcome _unlock_file();
  // Counts a failed lock or unlock when the last cloud call answered (push_success_ or
  // push_forbidden_); true once the attempts are spent.
  bool _register_lock_unlock_failed(std::string_view action);

  bool _is_status(std::initializer_list<std::string_view> statuses) const;
  // push_retry's back-off after a failed pass; gives up once spent (see process_file).
  void _count_failed_pass();
  void _notify(int status);
  // commit_state(); a failure is logged and the row written again at the start of the next pass.
  // True when written.
  bool _commit_or_defer();
  // Rescues `path` to the Desktop under the cloud folder as `file_name`, with its notice.
  bool _rescue_as(const std::filesystem::path& path, const std::string& file_name);

  // Log lines of one cloud call: {0} is the cloud path, {1} the error.
  struct CloudCallLog {
    std::string_view connection;
    std::string_view failure;
  };
  // Runs one cloud call of a pass. A connection error ends the pass: it is logged and raised on.
  // Any other error fails the pass: push_success becomes false, the error is logged and the answer
  // is null. `on_error` runs first in both cases.
  std::shared_ptr<Response> _call_cloud(const CloudCallLog& lines,
                                        const std::function<std::shared_ptr<Response>(Vantrel&)>& call,
                                        const std::function<void()>& on_error = {});
  // An upload answered with another status than 200.
  void _upload_refused(const Response& response);
  // The lock token of a 200 lock answer; CloudAnswerError when it cannot be read.
  static std::string _lock_token_of(Response& response);

  // Give-up of a file the application still has open: a copy to the Desktop now, the rest once it
  // is closed (see process_file).
  void _give_up_while_open();
  void _save_copy_to_desktop();
  void _give_up_once_closed();
  void _release_after_give_up(const std::string& held);
  // The lock a "locked" row names may be someone else's now: an unlock that went through before a
  // restart may have found no row to record it. Renews it with the stored token; 423 says the lock
  // is not ours, and the session goes on as one that holds none. True when the pass may go on;
  // false when the cloud answered nothing conclusive (the pass counts as failed).
  bool _confirm_restored_lock();

  EditDeps deps_;
  bool push_success_ = true;     // the last cloud call of a pass answered as hoped
  bool push_forbidden_ = false;  // the last upload was refused with 401 or 403
  bool answered_in_pass_ = false;   // a cloud call of the current pass was answered (or refused)
  std::int64_t uploaded_size_ = -1;  // the size of the copy whose time `mtime` holds; -1 unknown
  // Built from a "locked" row: the lock is renewed with the stored token before anything goes out
  // under it (see _confirm_restored_lock).
  bool lock_unconfirmed_ = false;
  std::optional<std::string> store_name_;
  LocalFileStatus local_file_status_;
  double offline_notification_sent_tm_ = 0;
  SessionLock lock_;
  int processing_counter_ = 0;
  bool row_write_pending_ = false;                    // a row write after a cloud call failed
  bool waiting_for_close_ = false;                    // given up while open: waits for the application to close it
  std::optional<std::string> desktop_copy_checksum_;  // digest of the copy saved to the Desktop then
  mutable std::mutex ui_mutex_;                       // the UI lock: guards the three fields below
  std::string status_;
  std::string fs_refresh_;
  double last_ui_check_;
};

// The stale-session sweep over every edit-session row: start-up (before the store is built) and the
// terminate endpoint. `factory` builds an edit session from a row (QuildoFile::build). Answers the
// base names of local copies that are still open or modified, in database order.
using QuildoFileFactory = std::function<std::shared_ptr<QuildoFile>(const db::FileRow&)>;
std::vector<std::string> cleanup(db::Database& db, const QuildoFileFactory& factory);

}  // namespace quildo

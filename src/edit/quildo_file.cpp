// SPDX-License-Identifier: Apache-2.0
#include "edit/quildo_file.hpp"

#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "api/cfs.hpp"
#include "const/client_const.hpp"
#include "const/edit_const.hpp"
#include "const/notify_const.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"
#include "core/util.hpp"
#include "desktop/notify.hpp"
#include "edit/dataguard.hpp"
#include "edit/lock_cache.hpp"

namespace quildo {
namespace {

// Keeps at most the last three components of the path for log lines; for example
// "/home/u/edit/42/report.txt" gives "edit/42/report.txt". A root counts as a component, so "/x/y"
// stays "/x/y" whole.
std::string short_path_of(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const std::filesystem::path& p : path) parts.push_back(p.string());
  std::filesystem::path out;
  const std::size_t first = parts.size() > 3 ? parts.size() - 3 : 0;
  for (std::size_t i = first; i < parts.size(); ++i) out /= parts[i];
  return out.string();
}

// A monotonic time of an observation as the wall-clock time it stands for (0 stays "never").
std::string time_text(double monotonic, const Clock& clock) {
  if (monotonic == 0) return timestamp_to_str(0).value_or("None");
  // Shifts the monotonic time by the present gap between wall clock and monotonic clock. For
  // example, an observation at monotonic 100, with wall time 1000 and monotonic 150 now, is shown
  // as wall time 950.
  return timestamp_to_str(monotonic + clock.time() - clock.monotonic()).value_or("None");
}

// Both tokens are masked: a non-empty lock token prints only a placeholder, and the file token is
// never printed, so this text can go into logs.
std::string row_text(const db::FileRow& r) {
  return "(" + log::quote(r.local_path) + ", " + log::quote(r.fs_path) + ", " + std::to_string(r.mtime) + ", " +
         log::quote(r.checksum) + ", " + log::quote(r.status) + ", " + log::quote(r.fs_refresh) + ", " +
         (r.lock_token.empty() ? std::string("''") : std::string("'<lock token>'")) + ", " +
         std::to_string(r.local_user_id) + ", <file token>)";
}

}  // namespace

// ---- LocalFileStatus --------------------------------------------------------------------------

LocalFileStatus::LocalFileStatus(std::filesystem::path p, const Clock& clock)
    : path(std::move(p)), short_path(short_path_of(path)), clock_(&clock) {}

bool LocalFileStatus::update(std::optional<std::int64_t> new_mtime, std::int64_t new_size,
                             std::optional<bool> new_is_locked, std::optional<bool> new_is_deleted) {
  // One clock reading serves every field changed by this observation, so they share one time.
  const double now = clock_->monotonic();
  bool changed = false;
  // Without a modification time (the file is gone, or its stat failed) time and size stay.
  if (new_mtime && (*new_mtime != mtime || new_size != size)) {
    mtime = *new_mtime;
    size = new_size;
    mtime_updated = now;
    changed = true;
  }
  if (new_is_locked && *new_is_locked != is_locked) {
    is_locked = *new_is_locked;
    is_locked_updated = now;
    changed = true;
  }
  if (new_is_deleted && *new_is_deleted != is_deleted) {
    is_deleted = *new_is_deleted;
    is_deleted_updated = now;
    changed = true;
  }
  // `checked` moves on every call and `updated` only on a change. Their gap is what should_cleanup
  // and is_not_changed_recently measure.
  checked = now;
  if (!changed) return false;
  updated = now;
  log::info("Local file status changed: {0}", CTX_MONITOR, str());
  return true;
}

// is_deleted_updated is 0 until a deletion has been seen, but is_deleted must also be true. For
// example, a file seen deleted at t and checked at t + FILE_CLEANUP_DELAY + 1 is due.
bool LocalFileStatus::should_cleanup() const { return is_deleted && is_deleted_updated + FILE_CLEANUP_DELAY < checked; }

bool LocalFileStatus::is_not_changed_recently() const { return updated + FILE_CHANGED_RECENTLY_TIME < checked; }

std::string LocalFileStatus::str() const {
  return log::quote(short_path) + ": mtime: " + std::to_string(mtime) + " (" + time_text(mtime_updated, *clock_) +
         ") is_locked: " + (is_locked ? "True" : "False") + " (" + time_text(is_locked_updated, *clock_) +
         ") is_deleted: " + (is_deleted ? "True" : "False") + " (" + time_text(is_deleted_updated, *clock_) + ")";
}

// ---- QuildoFile -------------------------------------------------------------------------------

EditDeps make_edit_deps(Clock& clock, db::Database& db, VantrelCache& clouds, Platform& platform,
                        NotificationQueue& notifications, LockRefreshRecord& lock_refresh) {
  return EditDeps{
      .clock = clock,
      .db = db,
      .notifications = notifications,
      .lock_refresh = lock_refresh,
      .get_user_details = [&db](std::int64_t local_user_id) { return db.get_user_details(local_user_id); },
      .get_vantrel_obj = [&clouds](std::string_view user,
                                   std::string_view cfs_url) { return clouds.get_vantrel_obj(user, cfs_url); },
      .is_locked = [&platform](const std::filesystem::path& path) { return platform.is_file_locked(path); },
      .rescue_root = [] { return get_rescue_root(); },
  };
}

// push_retry reads the parameter `deps`, not `deps_`, because it is declared before `deps_` and is
// built first. `deps` is moved only afterwards. The members declared after `deps_` then use
// `deps_.clock`.
QuildoFile::QuildoFile(const db::FileRow& row, EditDeps deps)
    : local_path(row.local_path),
      fs_path(row.fs_path),
      mtime(row.mtime),
      checksum(row.checksum),
      lock_token(row.lock_token),
      local_user_id(row.local_user_id),
      local_file_token(row.local_file_token),
      push_retry(deps.clock, 1.0, static_cast<double>(deps.retry_connection_interval), MAX_RETRIES),
      deps_(std::move(deps)),
      local_file_status_(row.local_path, deps_.clock),
      lock_(deps_.clock, deps_.lock_refresh, row.local_file_token),
      status_(row.status),
      fs_refresh_(row.fs_refresh),
      last_ui_check_(deps_.clock.monotonic()) {
  // A row stored as locked may name a lock that is no longer ours. It is flagged here so that a
  // pass confirms it before anything goes out under it.
  lock_unconfirmed_ = is_locked_in_fs();
}

// Any failure, including a row deleted by set_vantrel_obj, ends as nullptr with the row logged.
// Tokens are masked in that log line.
std::shared_ptr<QuildoFile> QuildoFile::build(const db::FileRow& row, const EditDeps& deps) {
  try {
    auto file = std::make_shared<QuildoFile>(row, deps);
    file->set_vantrel_obj();
    return file;
  } catch (...) {
    log::exception("Cannot load QuildoFile: {0}", CTX_MONITOR, row_text(row));
    return nullptr;
  }
}

void QuildoFile::set_vantrel_obj() {
  try {
    const std::optional<db::UserRow> row = deps_.get_user_details(local_user_id);
    if (!row) throw UserUnresolvedError("no user row " + std::to_string(local_user_id));
    if (row->username.empty() || row->fs_url.empty()) {
      throw UserUnresolvedError("user row " + std::to_string(local_user_id) + " lacks its user name or cloud URL");
    }
    // A false return, meaning no domain was found, does not stop the load; `domain` then stays
    // unset and rescues use an empty domain.
    set_vantrel_domain(row);
    username = row->username;
    storage_type = row->storage_type;
    store_name_ = std::string(STORE_NAME_VANTREL);
    vantrel_obj = deps_.get_vantrel_obj(row->username, row->fs_url);
  } catch (const UserUnresolvedError& e) {
    log::error("Failed to create vantrel_obj: {}", CTX_MONITOR, e.what());
    // The row is deleted before the rethrow, so a user who cannot be resolved does not fail every
    // later load again.
    deps_.db.delete_file(local_path, local_user_id);
    log::error("Cleaned db entry for {!r} {}", CTX_MONITOR, fs_path, local_user_id);
    throw;
  } catch (const std::exception& e) {
    // A busy database or a failing cloud client says nothing about the user: keep the row, so
    // that the next load tries again.
    log::error("Failed to create vantrel_obj: {}", CTX_MONITOR, e.what());
    throw;
  }
}

bool QuildoFile::set_vantrel_domain(const std::optional<db::UserRow>& row) {
  try {
    if (!row) throw UserUnresolvedError("no user row");
    const std::optional<std::string> d = get_vantrel_domain(row->fs_url);
    if (!d || d->empty()) {
      log::warn("Cannot find domain name for {!r}", CTX_MONITOR, row->fs_url);
      return false;
    }
    // The network location may carry user information or a port; the domain is the host's
    // first label.
    std::string host = *d;
    if (const std::size_t at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
    if (const std::size_t colon = host.find(':'); colon != std::string::npos) host.erase(colon);
    domain = host;
    return true;
  } catch (...) {
    log::exception("Cannot set vantrel username", CTX_MONITOR);
    return false;
  }
}

bool QuildoFile::update_local_file_status() {
  std::error_code ec;
  // A failed check, a directory or a missing path all count as deleted. Time, size and lock state
  // are left as they were.
  if (!std::filesystem::is_regular_file(local_path, ec)) {
    return local_file_status_.update(std::nullopt, 0, std::nullopt, true);
  }
  // The open check comes before the stat and does not depend on it. A stat that fails still
  // records the lock state and "not deleted", keeping only the old time and size.
  const bool open = deps_.is_locked(local_path);
  std::optional<std::int64_t> new_mtime;
  std::int64_t new_size = 0;
  try {
    const StatResult st = sanitized_stat(local_path);
    new_mtime = st.mtime;
    new_size = st.st_size;
  } catch (const std::system_error& e) {
    log::warn("Cannot stat {!r}: {}", CTX_MONITOR, local_path, e.what());
  }
  return local_file_status_.update(new_mtime, new_size, open, false);
}

bool QuildoFile::get_and_clear_fs_refresh() {
  std::lock_guard<std::mutex> guard(ui_mutex_);
  // Every poll counts as a UI check, even one that finds no flag; is_refreshed_in_fs reads this
  // time for its timeout.
  last_ui_check_ = deps_.clock.monotonic();
  if (fs_refresh_.empty()) return false;
  const std::string taken = std::exchange(fs_refresh_, std::string());
  // The flag is cleared whatever it held, but only FS_REFRESH_REQUIRED answers true.
  return taken == FS_REFRESH_REQUIRED;
}

bool QuildoFile::is_refreshed_in_fs() {
  std::lock_guard<std::mutex> guard(ui_mutex_);
  if (fs_refresh_.empty()) return true;
  // The page has stopped polling, so the flag is dropped and the monitor is not held waiting for a
  // refresh that nobody will take.
  if (last_ui_check_ + UI_REFRESH_WAIT_TIMEOUT < deps_.clock.monotonic()) {
    log::info("WebUI didn't check status of {0} for {1} sec - disabling UI refresh", CTX_PROC, fs_path,
              static_cast<int>(UI_REFRESH_WAIT_TIMEOUT));
    fs_refresh_.clear();
    return true;
  }
  return false;
}

void QuildoFile::commit_state() {
  std::string status_now;
  std::string refresh_now;
  {
    // The UI fields are copied under the lock, and the lock is released before the database write,
    // so web threads never wait on the database.
    std::lock_guard<std::mutex> guard(ui_mutex_);
    status_now = status_;
    refresh_now = fs_refresh_;
  }
  log::info("commit_state: {0}", CTX_MONITOR,
            "(" + log::quote(local_path.string()) + ", " + log::quote(fs_path) + ", " + std::to_string(local_user_id) +
                ", " + std::to_string(mtime) + ", " + log::quote(checksum) + ", " + log::quote(status_now) + ", " +
                log::quote(refresh_now) + ")");
  // The lock token is written to the row but kept out of the log line above.
  deps_.db.update_file(local_path, fs_path, local_user_id,
                       {.mtime = mtime,
                        .checksum = checksum,
                        .status = status_now,
                        .fs_refresh = refresh_now,
                        .lock_token = lock_token});
}

bool QuildoFile::_is_status(std::initializer_list<std::string_view> statuses) const {
  // The status is read once, so every candidate is compared against the same value even if a web
  // thread changes it meanwhile.
  const std::string s = status();
  for (std::string_view candidate : statuses) {
    if (s == candidate) return true;
  }
  return false;
}

bool QuildoFile::is_open_for_edit() const {
  // is_locked_updated stays 0 until an observation has set the flag, so a session never observed
  // is not open.
  return local_file_status_.is_locked_updated > 0 && local_file_status_.is_locked;
}
// uploaded_size_ of -1 means unknown, and then only the times are compared.
bool QuildoFile::is_modified() const {
  // Times are whole seconds: a save within the second of the last upload shows in its size.
  return local_file_status_.mtime_updated > 0 &&
         (mtime != local_file_status_.mtime || (uploaded_size_ >= 0 && uploaded_size_ != local_file_status_.size));
}
bool QuildoFile::is_lock_required() const {
  return _is_status({FILE_STATUS_DOWNLOADED, FILE_STATUS_UPLOADED}) && is_open_for_edit();
}
bool QuildoFile::is_locked_in_fs() const { return _is_status({FILE_STATUS_LOCKED, FILE_STATUS_LOCKED_UPLOADED}); }
bool QuildoFile::is_lock_released() const {
  return _is_status({FILE_STATUS_UNLOCKED, FILE_STATUS_UNLOCKED_UPLOADED, FILE_STATUS_PENDING_DELETE});
}
bool QuildoFile::is_uploaded() const {
  return _is_status({FILE_STATUS_UPLOADED, FILE_STATUS_UNLOCKED_UPLOADED, FILE_STATUS_LOCKED_UPLOADED});
}
bool QuildoFile::is_ready_for_cleanup() const {
  return is_lock_released() && local_file_status_.is_not_changed_recently();
}
bool QuildoFile::is_lock_refresh_required() const { return lock_.renewal_due(); }
bool QuildoFile::is_very_old() const {
  // This compares wall time now with the file's own modification time, not with the monotonic
  // observation times.
  return local_file_status_.mtime_updated > 0 && deps_.clock.time() - static_cast<double>(local_file_status_.mtime) >
                                                     static_cast<double>(deps_.file_delete_max_timeout);
}

bool QuildoFile::_move_to_desktop_and_notify(const std::filesystem::path& path,
                                             const std::optional<std::filesystem::path>& /*folder*/) {
  return _rescue_as(path, path.filename().string());
}

bool QuildoFile::_rescue_as(const std::filesystem::path& path, const std::string& file_name) {
  // Files of sub-folders of the edit folder land directly in the cloud file's folder.
  std::string cloud_folder = fs_path.substr(0, fs_path.rfind('/') == std::string::npos ? 0 : fs_path.rfind('/'));
  const std::string rescue_path = cloud_folder + "/" + file_name;
  // Missing parts become empty, so with neither part set this text is just "@".
  const std::string user_and_domain = username.value_or("") + "@" + domain.value_or("");
  const bool moved = move_to_desktop(user_and_domain, path, rescue_path, deps_.rescue_root());
  if (moved) {
    NotificationQueue& queue = deps_.notifications;
    // Without a cloud client the notice carries the domain in place of the cloud URL.
    const std::string cfs_url = vantrel_obj ? vantrel_obj->cfs_url() : domain.value_or("");
    queue.send_message(STATUS_MOVING_TO_DESKTOP, file_name, store_name_.value_or(""),
                       "Quildo could not save " + file_name, {{"cfs_url", cfs_url}});
  }
  return moved;
}

bool QuildoFile::move_non_uploaded_files(bool exclude) {
  const std::filesystem::path folder = local_path.parent_path();
  bool all_moved = true;
  NonTempFileWalker walker(folder, !exclude);
  while (std::optional<std::filesystem::path> p = walker.next()) {
    // The same file, not the same name folded to one case: "Notes.txt" beside "notes.txt" is a
    // document of its own where the file system tells letter case apart.
    std::error_code ec;
    // When `equivalent` fails it sets `ec` and answers false, so the file is rescued rather than
    // skipped.
    if (exclude && std::filesystem::equivalent(*p, local_path, ec)) continue;
    log::info("Found non-uploaded file in {path}", CTX_MONITOR, log::kw("path", *p));
    // A failed rescue does not stop the walk: every remaining file is still tried, and the failure
    // shows only in the result.
    if (!_move_to_desktop_and_notify(*p, folder)) all_moved = false;
  }
  if (!walker.complete()) {
    // What the walk could not see may be a document: the folder must stay for a later pass.
    log::warn("Incomplete walk of {0}: keeping it for a later pass", CTX_MONITOR, folder);
    return false;
  }
  return all_moved;
}

std::string QuildoFile::str() const {
  return "<QuildoFile: " + log::quote(local_path.string()) + " " + log::quote(fs_path) + " " + status() + ">";
}

std::string QuildoFile::status() const {
  // Web threads call status() and set_status(), so the status is read and written only under the
  // UI lock; the copy is returned after the lock is released.
  std::lock_guard<std::mutex> guard(ui_mutex_);
  return status_;
}
void QuildoFile::set_status(std::string s) {
  std::lock_guard<std::mutex> guard(ui_mutex_);
  status_ = std::move(s);
}
std::string QuildoFile::fs_refresh() const {
  std::lock_guard<std::mutex> guard(ui_mutex_);
  return fs_refresh_;
}
// Clearing happens in get_and_clear_fs_refresh and is_refreshed_in_fs; this setter writes the flag
// unchanged, an empty string included.
void QuildoFile::set_fs_refresh(std::string flag) {
  std::lock_guard<std::mutex> guard(ui_mutex_);
  fs_refresh_ = std::move(flag);
}

}  // namespace quildo

// SPDX-License-Identifier: Apache-2.0
// The processing pass of an edit session: upload, lock, release, delete, rescue scan and back-off,
// and the stale-session sweep. Everything here runs on the monitor task's thread, except the
// sweep, which runs on its caller's thread with edit-session objects of its own.
#include <cerrno>
#include <cmath>
#include <exception>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "api/cfs.hpp"
#include "const/client_const.hpp"
#include "const/db_const.hpp"
#include "const/edit_const.hpp"
#include "const/notify_const.hpp"
#include "const/path_const.hpp"
#include "core/log.hpp"
#include "core/util.hpp"
#include "desktop/notify.hpp"
#include "edit/dataguard.hpp"
#include "edit/lock_cache.hpp"
#include "edit/quildo_file.hpp"
#include "http_client/exceptions.hpp"
#include "state/db.hpp"

namespace quildo {
namespace {

// The edit session's cloud client; a missing one is a broken edit session, not an outage.
Vantrel& client_of(const std::shared_ptr<Vantrel>& client) {
  if (!client) throw CloudAnswerError("edit session without a cloud client");
  return *client;
}

// Whole seconds print without a fraction, as the back-off's log lines show them.
log::Arg seconds_arg(double seconds) {
  if (std::isfinite(seconds) && seconds == std::floor(seconds)) return log::Arg(static_cast<long long>(seconds));
  return log::Arg(seconds);
}

}  // namespace

// ---- the pass ---------------------------------------------------------------------------------

void QuildoFile::process_file() {
  ++processing_counter_;
  answered_in_pass_ = false;
  try {
    if (row_write_pending_) _commit_or_defer();
    if (!is_local_file_available()) return;
    if (waiting_for_close_) {
      _give_up_once_closed();
      return;
    }
    // Nothing goes out under a lock restored from the row until the cloud says it is still ours; a
    // closed, unmodified copy only releases it (an unlock with a stale token is refused harmlessly).
    const bool lock_doubtful = lock_unconfirmed_ && (is_open_for_edit() || is_modified());
    if (!lock_doubtful || _confirm_restored_lock()) {
      upload_file_policy();
      if (!retain_lock_policy()) release_lock_policy();
      if (delete_local_file_policy()) throw DiscardFileException();
      preserve_unexpected_files_policy();
    }
  } catch (const DiscardFileException&) {
    throw;
  } catch (const ConnectionError&) {
    // Offline: the monitor repeats this pass once the network is back; nothing is counted.
    throw;
  } catch (const CloudAnswerError&) {
    // An answer the pass cannot read: counted like a failed call, so that a cloud answering
    // nonsense backs off and is given up in the end instead of being called every second forever.
    // The caller logs the error itself.
    register_failed_pass();
    throw;
  } catch (const RequestException&) {
    register_failed_pass();  // likewise: a body that is not JSON, a redirect that is not followed
    throw;
  }
  // Any other error is our own (the database, the local disk): the caller logs it and the next pass
  // repeats the work. It says nothing about the cloud, so it never counts towards a give-up.
  if (waiting_for_close_) return;
  if (push_success_) {
    push_retry.reset();
  } else if (answered_in_pass_) {
    _count_failed_pass();
  }
  // A pass without an answer of the cloud (nothing to send, say an emptied copy after a connection
  // error) says nothing about the cloud: a failure left over from an earlier call is not counted again.
}

void QuildoFile::register_failed_pass() {
  push_success_ = false;
  _count_failed_pass();
}

void QuildoFile::_count_failed_pass() {
  push_retry.delay();
  if (!push_retry && waiting_for_close_) {
    // Given up already: the Desktop holds the copy, and the rest waits for the close. The back-off
    // starts over instead of a second give-up.
    push_retry.reset();
    return;
  }
  if (!push_retry) {
    log::error("Max retries reached, giving up for file : {0}", CTX_MONITOR, fs_path);
    if (is_open_for_edit() && std::filesystem::exists(local_path)) {
      _give_up_while_open();
      return;
    }
    if (give_up_processing()) throw DiscardFileException();
    // Something of the edit folder could not be rescued: the edit session stays, so that its row
    // keeps watching the folder, and the give-up comes again after this back-off.
    log::warn("Cannot give up {0} yet: its files are kept until they can be rescued; retry after {1} seconds",
              CTX_MONITOR, fs_path, seconds_arg(push_retry.sleep()));
    return;
  }
  log::info("Retry after {0} seconds: {1}", CTX_API_CFS, seconds_arg(push_retry.sleep()),
            vantrel_obj ? vantrel_obj->cfs_url() : std::string());
  log::warn("Retry no. {0}", CTX_API_CFS, static_cast<long long>(push_retry.attempt()));
}

bool QuildoFile::_commit_or_defer() {
  try {
    commit_state();
    row_write_pending_ = false;
    return true;
  } catch (const std::exception& e) {
    // The cloud call before it went through; only the row is behind. It is written again at the
    // start of the next pass, and the pass is not counted as failed.
    log::error("Cannot write the row of {0}: {1} - written again in the next pass", CTX_MONITOR, fs_path, e.what());
    row_write_pending_ = true;
    return false;
  }
}

void QuildoFile::renew_lock_during_backoff() {
  // Only a lock that is held, by a file still open, and due; the rest of the pass waits for the
  // back-off. The outcome of the renewal does not touch the outcome of the failed pass.
  if (!is_locked_in_fs() || lock_token.empty() || !_keeps_lock() || !is_lock_refresh_required()) return;
  const bool success = push_success_;
  const bool forbidden = push_forbidden_;
  try {
    retain_lock_policy();
  } catch (...) {
    push_success_ = success;
    push_forbidden_ = forbidden;
    throw;
  }
  push_success_ = success;
  push_forbidden_ = forbidden;
}

// ---- giving up a file that is still open ------------------------------------------------------

void QuildoFile::_give_up_while_open() {
  log::warn("Giving up {0} while it is open: a copy goes to the Desktop now, the file once it is closed", CTX_MONITOR,
            fs_path);
  waiting_for_close_ = true;
  // Passes run every tick again: they only keep the lock and watch for the close.
  push_retry.reset();
  _save_copy_to_desktop();
}

void QuildoFile::_save_copy_to_desktop() {
  std::optional<UploadCopy> copy = prepare_upload_copy();
  if (!copy) return;  // empty, or changing while it was read: the next pass tries again
  if (_rescue_as(copy->path, local_path.filename().string())) {
    desktop_copy_checksum_ = copy->digest;
  } else {
    silent_remove(copy->path);
  }
}

void QuildoFile::_give_up_once_closed() {
  if (!desktop_copy_checksum_) _save_copy_to_desktop();
  if (is_open_for_edit()) {
    retain_lock_policy();  // the lock is renewed while the application may still save
    return;
  }
  // The last save is already on the Desktop: no second copy of the same content.
  std::error_code ec;
  if (desktop_copy_checksum_ && std::filesystem::exists(local_path, ec) &&
      get_checksum(local_path) == *desktop_copy_checksum_) {
    std::filesystem::remove(local_path, ec);
  }
  const std::string held = lock_token;
  const bool gone = give_up_processing();
  if (!held.empty()) _release_after_give_up(held);
  if (gone) throw DiscardFileException();
  push_retry.delay();  // a rescue failed: the folder stays and the give-up is tried again
}

void QuildoFile::_release_after_give_up(const std::string& held) {
  lock_token = held;
  try {
    const LockOutcome outcome = _unlock_file();
    if (outcome.succeeded) lock_.released();
  } catch (const ConnectionError&) {
    // The lock lapses on the cloud's side within its lifetime.
  }
  lock_token.clear();
}

bool QuildoFile::_confirm_restored_lock() {
  if (!is_locked_in_fs()) {
    lock_unconfirmed_ = false;
    return true;
  }
  log::info("Retain lock [restored] {0}: {1}", CTX_MONITOR, status(), fs_path);
  const LockOutcome outcome = _lock_file();  // a connection error ends the pass; the next one asks again
  if (outcome.succeeded) {
    lock_unconfirmed_ = false;
    lock_token = outcome.lock_token;
    set_fs_refresh(outcome.fs_refresh);
    lock_.locked();
    _commit_or_defer();
    return true;
  }
  if (outcome.held_by_other) {
    lock_unconfirmed_ = false;
    log::warn("The lock of {0} named by its row is held by someone else now: the session holds none", CTX_MONITOR,
              fs_path);
    lock_token.clear();
    set_status(std::string(is_uploaded() ? FILE_STATUS_UNLOCKED_UPLOADED : FILE_STATUS_UNLOCKED));
    lock_.released();  // a file open now is locked as soon as the cloud allows it
    _commit_or_defer();
    return true;
  }
  push_success_ = false;
  answered_in_pass_ = true;
  return false;
}

// ---- availability -----------------------------------------------------------------------------

bool QuildoFile::is_local_file_available() {
  if (!local_file_status_.is_deleted) return true;
  if (!local_file_status_.should_cleanup()) return false;  // saved by deleting and re-creating, perhaps
  log::info("Cleanup file {0!r} {1} - missing for 60 sec", CTX_MONITOR, fs_path, local_user_id);
  if (give_up_processing()) throw DiscardFileException();
  // A file beside the vanished copy could not be rescued: keep the edit session (and the folder)
  // and try again after a back-off.
  push_retry.delay();
  log::warn("Cannot give up {0} yet: its files are kept until they can be rescued; retry after {1} seconds",
            CTX_MONITOR, fs_path, seconds_arg(push_retry.sleep()));
  return false;
}

// ---- upload -----------------------------------------------------------------------------------

std::filesystem::path QuildoFile::upload_copy_path() const {
  const std::filesystem::path folder = local_path.parent_path();
  // On a file system that folds letter case, a local copy called "__QD_Upload_Copy" is the same
  // file as the snapshot: copying onto it would truncate the user's file.
  if (canonical_path(local_path.filename().string()) == canonical_path(UPLOAD_COPY_FILENAME)) {
    return folder / std::string(UPLOAD_COPY_FALLBACK_FILENAME);
  }
  return folder / std::string(UPLOAD_COPY_FILENAME);
}

std::optional<QuildoFile::UploadCopy> QuildoFile::prepare_upload_copy() {
  // An empty local copy is never uploaded: applications truncate before they write.
  if (local_file_status_.size == 0) return std::nullopt;
  const std::int64_t observed_mtime = local_file_status_.mtime;
  const std::int64_t observed_size = local_file_status_.size;
  const std::filesystem::path copy = upload_copy_path();
  UploadCopy result{copy, {}};
  std::int64_t copied = 0;
  try {
    {
      std::ifstream src(local_path, std::ios::binary);
      if (!src) {
        throw std::system_error(errno != 0 ? errno : ENOENT, std::generic_category(), "cannot open the local copy");
      }
      std::ofstream dst(copy, std::ios::binary | std::ios::trunc);
      if (!dst) {
        throw std::system_error(errno != 0 ? errno : EACCES, std::generic_category(), "cannot create the copy");
      }
      result.digest = copyfileobj2(src, dst);
      dst.close();
      if (!dst) throw std::system_error(EIO, std::generic_category(), "cannot finish the copy");
    }
    copied = static_cast<std::int64_t>(std::filesystem::file_size(copy));
    // Modification times are whole seconds: a write that lands during the copy may keep the time
    // that was observed. Look again; a copy of a file that moved is not a snapshot of anything.
    const StatResult now = sanitized_stat(local_path);
    if (now.mtime != observed_mtime || now.st_size != observed_size || copied != observed_size) {
      log::info("{0} changed while it was copied (size {1} -> {2}, copied {3}) - upload postponed", CTX_MONITOR,
                local_path, static_cast<long long>(observed_size), static_cast<long long>(now.st_size),
                static_cast<long long>(copied));
      silent_remove(copy);
      return std::nullopt;
    }
  } catch (const std::exception& ex) {
    log::warn("Cannot create upload copy for {path}: {ex}", CTX_MONITOR, log::kw("path", local_path),
              log::kw("ex", ex.what()));
    silent_remove(copy);
    return std::nullopt;
  }
  return result;
}

bool QuildoFile::upload_file_policy() {
  if (!is_modified()) return false;
  const std::int64_t observed_mtime = local_file_status_.mtime;
  std::optional<UploadCopy> copy = prepare_upload_copy();
  if (!copy) return false;
  if (copy->digest != checksum) {
    try {
      process_push(copy->path, observed_mtime, copy->digest);
    } catch (...) {
      silent_remove(copy->path);
      throw;
    }
    silent_remove(copy->path);
    return true;
  }
  mtime = observed_mtime;
  uploaded_size_ = local_file_status_.size;
  silent_remove(copy->path);
  log::info("{0} mtime updated to: {1} without content change", CTX_MONITOR, local_path, static_cast<long long>(mtime));
  // Written at once: a row left with the old time makes every later start-up sweep see the copy as
  // modified, so a session that is never opened again would never be swept.
  _commit_or_defer();
  return false;
}

void QuildoFile::_notify(int notify_status) {
  NotificationQueue& queue = deps_.notifications;
  queue.send_message(notify_status, local_path.filename().string(), store_name_.value_or(""));
}

std::shared_ptr<Response> QuildoFile::_call_cloud(const CloudCallLog& lines,
                                                  const std::function<std::shared_ptr<Response>(Vantrel&)>& call,
                                                  const std::function<void()>& on_error) {
  try {
    std::shared_ptr<Response> response = call(client_of(vantrel_obj));
    answered_in_pass_ = true;
    return response;
  } catch (const ConnectionError& e) {
    if (on_error) on_error();
    log::error(lines.connection, CTX_MONITOR, fs_path, e.what());
    throw;
  } catch (const std::exception& e) {
    answered_in_pass_ = true;
    push_success_ = false;
    if (on_error) on_error();
    log::error(lines.failure, CTX_MONITOR, fs_path, e.what());
    return nullptr;
  }
}

void QuildoFile::process_push(const std::filesystem::path& copy_path, std::int64_t new_mtime,
                              const std::string& new_checksum) {
  log::info("process_push: {local_path!r}, {fs_path!r}", CTX_MONITOR,
            log::kw("local_path", local_path.filename().string()), log::kw("fs_path", fs_path));
  _notify(STATUS_UPLOADING);
  const std::shared_ptr<Response> response = _call_cloud(
      {"Connection Error: {1}", "Error occurred while uploading: {1}"},
      [&](Vantrel& cloud) { return cloud.post_file(fs_path, copy_path); },
      [this] {
        push_success_ = false;
        push_forbidden_ = false;
        _notify(STATUS_UPLOAD_FAILED);
      });
  if (!response) return;
  const int code = response->status_code();
  if (code != 200) {
    _upload_refused(*response);
    return;
  }
  push_success_ = true;
  push_forbidden_ = false;
  log::info("File upload succeeded: status({0}), headers({1}), fs_path({2})", CTX_MONITOR, code,
            response->headers().to_string(), fs_path);
  if (is_locked_in_fs()) {
    set_status(std::string(FILE_STATUS_LOCKED_UPLOADED));
  } else if (is_lock_released()) {
    set_status(std::string(FILE_STATUS_UNLOCKED_UPLOADED));
  } else {
    set_status(std::string(FILE_STATUS_UPLOADED));
  }
  mtime = new_mtime;
  std::error_code ec;
  const std::uintmax_t sent = std::filesystem::file_size(copy_path, ec);
  uploaded_size_ = ec ? -1 : static_cast<std::int64_t>(sent);
  checksum = new_checksum;
  set_fs_refresh(std::string(FS_REFRESH_REQUIRED));
  _commit_or_defer();
  _notify(STATUS_UPLOADED);
}

void QuildoFile::_upload_refused(const Response& response) {
  const int code = response.status_code();
  push_success_ = false;
  push_forbidden_ = code == 401 || code == 403;
  log::warn("File upload failed: status({0}), headers({1}), fs_path({2})", CTX_MONITOR, code,
            response.headers().to_string(), fs_path);
  if (code == 401 && is_ready_for_cleanup()) {
    log::info("Unauthorized, giving up '{0}' file upload", CTX_MONITOR, fs_path);
    push_retry.expend();
    return;
  }
  if (code == 403) {
    if (response.headers().get("X-Vantrel-ErrorCode") == "prohibited" && is_ready_for_cleanup()) {
      log::info("Insufficient permissions, giving up '{0}' file upload", CTX_MONITOR, fs_path);
      push_retry.expend();
    }
    return;
  }
  _notify(STATUS_UPLOAD_FAILED);
}

// ---- lock and release -------------------------------------------------------------------------

bool QuildoFile::retain_lock_policy() {
  if (!lock_.enabled()) return false;  // switched off until a later lock or unlock succeeds
  std::string_view kind;
  if (is_lock_required()) {
    kind = "initial";
  } else if ((is_open_for_edit() || (is_locked_in_fs() && _keeps_lock())) && is_lock_refresh_required()) {
    kind = "refresh";
  } else {
    return false;
  }
  if (row_write_pending_ && !is_locked_in_fs()) {
    // A new lock the row cannot record would be forgotten by a restart and left held until it
    // lapses: it waits for the pass in which the row is written again.
    log::warn("Lock of {0} postponed: its row cannot be written", CTX_MONITOR, fs_path);
    return true;
  }
  log::info("Retain lock [{0}] {1}: {2}", CTX_MONITOR, kind, status(), fs_path);
  const LockOutcome outcome = _lock_file();
  // Only a lock that succeeded replaces the token and the refresh flag: a failed refresh must not
  // forget the lock we hold, nor a pending "required" of an upload in this very pass.
  if (outcome.succeeded) {
    lock_token = outcome.lock_token;
    set_fs_refresh(outcome.fs_refresh);
    lock_.locked();
  }
  if (outcome.succeeded || _register_lock_unlock_failed("Lock")) {
    set_status(std::string(is_uploaded() ? FILE_STATUS_LOCKED_UPLOADED : FILE_STATUS_LOCKED));
    if (outcome.succeeded) log::info("Lock succeeded: file {0} - status {1}", CTX_MONITOR, fs_path, status());
    _commit_or_defer();
  }
  return true;
}

QuildoFile::LockOutcome QuildoFile::_lock_file() {
  LockOutcome outcome;
  const std::shared_ptr<Response> response =
      _call_cloud({"Connection Error: {1}", "locking failed for: {0}, {1}"},
                  [&](Vantrel& cloud) { return cloud.lock_file(fs_path, lock_token); });
  if (!response) return outcome;
  const int code = response->status_code();
  if (code == 200) {
    push_success_ = true;
    outcome.lock_token = storage_type == STORAGE_TYPE_CFS ? _lock_token_of(*response) : std::string(DUMMY_LOCK_TOKEN);
    if (!outcome.lock_token.empty()) outcome.fs_refresh = std::string(FS_REFRESH_REQUIRED);
    outcome.succeeded = true;
    return outcome;
  }
  if (code == 423) {
    push_success_ = true;
    bool can_lock = false;
    const std::shared_ptr<Response> meta =
        _call_cloud({"Connection Error while file metadata call: {0}, {1}", "File metadata failed for: {0}, {1}"},
                    [&](Vantrel& cloud) {
                      std::shared_ptr<Response> answer = cloud.get_file_metadata(fs_path);
                      can_lock = answer->json().at("canUserLockFile").get<bool>();
                      return answer;
                    });
    if (meta && can_lock) {
      log::error("User {0} can still edit the file {1}", CTX_MONITOR, username.value_or(""), fs_path);
      outcome.lock_token = std::string(DUMMY_LOCK_TOKEN);
      outcome.succeeded = true;
    } else if (meta) {
      outcome.held_by_other = true;
    }
    return outcome;
  }
  log::error("locking failed for file {0}: {1} {2}", CTX_MONITOR, fs_path, code, response->headers().to_string());
  return outcome;
}

std::string QuildoFile::_lock_token_of(Response& response) {
  // A body that is not JSON (HTTPClientError), or a token that is not text or too long, is an
  // answer the pass cannot read.
  const nlohmann::ordered_json body = response.json();
  std::string token;
  if (body.is_object() && body.contains("lock_token")) {
    const nlohmann::ordered_json& value = body.at("lock_token");
    if (!value.is_string()) throw CloudAnswerError("lock token of type " + std::string(value.type_name()));
    token = value.get<std::string>();
  }
  if (token.size() > MAX_LOCK_TOKEN_LENGTH) {
    throw CloudAnswerError("lock token of " + std::to_string(token.size()) + " bytes");
  }
  return token;
}

bool QuildoFile::_register_lock_unlock_failed(std::string_view action) {
  // Only an attempt the cloud answered counts: a connection error is an outage, not a refusal.
  if (!push_success_ && !push_forbidden_) return false;
  return lock_.count_failure(action, fs_path);
}

bool QuildoFile::_keeps_lock() const { return is_open_for_edit() || (is_modified() && local_file_status_.size > 0); }

bool QuildoFile::release_lock_policy() {
  if (_keeps_lock() || !is_locked_in_fs()) return false;
  // A save within the second of the last upload, of the same size, shows in neither: before the
  // lock goes, the content says whether the cloud has the last save. If not, the copy counts as
  // modified, so it is uploaded first and the lock stays until the upload has gone through.
  if (local_file_status_.size > 0) {
    const std::string digest = get_checksum(local_path);
    if (!digest.empty() && digest != checksum) {
      log::info("{0} changed since its last upload within the same second - upload before unlock", CTX_MONITOR,
                local_path);
      mtime = 0;
      upload_file_policy();
      if (_keeps_lock()) return true;
    }
  }
  log::info("process_unlock: {local_path!r}, {fs_path!r}", CTX_MONITOR, log::kw("local_path", local_path),
            log::kw("fs_path", fs_path));
  const LockOutcome outcome = _unlock_file();
  if (outcome.succeeded) {
    lock_token = outcome.lock_token;
    set_fs_refresh(outcome.fs_refresh);
    lock_.released();  // renewed by nobody now: a file opened again needs a lock at once
  }
  if (outcome.succeeded || _register_lock_unlock_failed("Unlock") || !push_retry) {
    set_status(std::string(is_uploaded() ? FILE_STATUS_UNLOCKED_UPLOADED : FILE_STATUS_UNLOCKED));
    _commit_or_defer();
  }
  return true;
}

QuildoFile::LockOutcome QuildoFile::_unlock_file() {
  LockOutcome outcome;
  const std::shared_ptr<Response> response =
      _call_cloud({"Connection Error: {1}", "unlocking failed: {0}, {1}"},
                  [&](Vantrel& cloud) { return cloud.unlock_file(fs_path, lock_token); });
  if (!response) return outcome;
  const int code = response->status_code();
  if (code == 200 || code == 404) {
    push_success_ = true;
    outcome.fs_refresh = std::string(FS_REFRESH_REQUIRED);
    outcome.succeeded = true;
    return outcome;
  }
  log::error("unlocking failed: {0}, {1}", CTX_MONITOR, fs_path, code);
  return outcome;
}

// ---- deletion ---------------------------------------------------------------------------------

bool QuildoFile::delete_local_file_policy() {
  if (is_open_for_edit() || is_modified() || !is_ready_for_cleanup()) return false;
  if (status() != FILE_STATUS_PENDING_DELETE) {
    set_status(std::string(FILE_STATUS_PENDING_DELETE));
    // The folder goes only once the row says so: a restart must not find an "unlocked" row
    // whose folder is gone half-way.
    _commit_or_defer();
  }
  if (row_write_pending_) return false;
  if (!is_refreshed_in_fs()) return false;  // the page has not seen the last change yet
  return process_delete(false);
}

bool QuildoFile::process_delete(bool give_up) {
  log::info("process_delete: {local_path!r}, {fs_path!r}", CTX_MONITOR, log::kw("local_path", local_path),
            log::kw("fs_path", fs_path));
  // Everything beside the copy first: an unchanged copy goes only with its folder, so that a folder
  // kept for a later pass keeps its edit session whole.
  const bool others_moved = move_non_uploaded_files(true);
  bool copy_kept = false;  // the local copy is still there: the folder must stay
  try {
    if (std::filesystem::exists(local_path)) {
      // The time alone misses a second save within the second of the last upload: compare the
      // content too.
      const bool changed = get_lastmtime(local_path) != mtime || get_checksum(local_path) != checksum;
      if (changed && !give_up) {
        log::info("File modification detected during delete {0} - postponing operation", CTX_MONITOR, local_path);
        mtime = 0;  // the next pass sees the copy as modified and uploads it
        return false;
      }
      if (changed) {
        copy_kept = !_move_to_desktop_and_notify(local_path);
      } else if (others_moved) {
        std::filesystem::remove(local_path);
      } else {
        copy_kept = true;
      }
    } else {
      log::info("Path does not exist {local_path}, continue with cleanup", CTX_MONITOR,
                log::kw("local_path", local_path));
    }
  } catch (const std::exception& e) {
    log::warn("Unable to delete: {0!r}, {1}", CTX_MONITOR, local_path, e.what());
    return false;
  }
  const std::filesystem::path folder = local_path.parent_path();
  if (copy_kept || !others_moved) {
    // A file the walk could not see or move may be the user's work: the folder stays.
    log::warn("Keeping {0!r}: not every file could be rescued", CTX_MONITOR, folder);
    return false;
  }
  log::info("Deleted: {local_path!r}", CTX_MONITOR, log::kw("local_path", local_path));
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  log::info("Deleted: {0!r}", CTX_MONITOR, folder);
  return true;
}

bool QuildoFile::folder_remains() const {
  std::error_code ec;
  return std::filesystem::exists(local_path.parent_path(), ec) || ec;
}

bool QuildoFile::give_up_processing() {
  set_status(std::string(FILE_STATUS_PENDING_DELETE));
  lock_token.clear();
  _commit_or_defer();
  return process_delete(true);
}

void QuildoFile::preserve_unexpected_files_policy() {
  if (processing_counter_ % PRESERVE_UNEXPECTED_POLICY_INTERVAL != 0) return;
  if (local_file_status_.is_deleted || is_ready_for_cleanup()) return;
  move_non_uploaded_files(true);
}

// ---- offline ----------------------------------------------------------------------------------

void QuildoFile::notify_offline() {
  const auto observed = static_cast<double>(local_file_status_.mtime);
  if (!is_modified() || offline_notification_sent_tm_ >= observed) return;
  offline_notification_sent_tm_ = observed;
  _notify(STATUS_UPLOAD_FAILED_OFFLINE);
}

// ---- the stale-session sweep ------------------------------------------------------------------

std::vector<std::string> cleanup(db::Database& db, const QuildoFileFactory& factory) {
  std::vector<std::string> in_use;
  for (const db::FileRow& row : db.get_all_files()) {
    std::shared_ptr<QuildoFile> file;
    try {
      file = factory(row);
      if (!file) continue;
      file->update_local_file_status();
    } catch (...) {
      log::exception("Cannot cleanup stale file: {0}", CTX_UTIL, row.local_path);
      continue;
    }
    if (file->is_open_for_edit() || file->is_modified()) {
      in_use.push_back(file->local_path.filename().string());
      continue;
    }
    if (!file->is_lock_released() && !file->is_very_old()) {
      log::warn("Stale file detected: {0} - preserving", CTX_UTIL, file->str());
      continue;
    }
    log::info("Stale file detected: {0} - deleting", CTX_UTIL, file->str());
    try {
      if (!file->process_delete(false) && file->folder_remains()) {
        // The deletion kept the folder: the row stays and the store picks the edit session up, so
        // that the folder is never left without a row that watches it. An application that saves
        // by deleting and re-creating its file may write into it again at any moment.
        log::warn("Stale file kept: {0} - its folder still holds files to save", CTX_UTIL, file->str());
        continue;
      }
      db.delete_file(file->local_path, file->local_user_id);
    } catch (...) {
      log::exception("Cannot cleanup stale file: {0}", CTX_UTIL, file->str());
    }
  }
  return in_use;
}

}  // namespace quildo

// SPDX-License-Identifier: Apache-2.0
#include "edit/file_store.hpp"

#include "const/client_const.hpp"
#include "core/log.hpp"
#include "state/db.hpp"

namespace quildo {

// Rows that do not build are skipped and their rows kept; emplace keeps the first session when two
// rows share a local path.
QuildoFileStore::QuildoFileStore(EditDeps deps) : deps_(std::move(deps)) {
  std::lock_guard<std::mutex> guard(store_mutex_);
  files_.clear();
  for (const db::FileRow& row : deps_.db.get_all_files()) {
    std::shared_ptr<QuildoFile> file = QuildoFile::build(row, deps_);
    if (!file) continue;
    log::info("Adding to monitor loop: {}", CTX_MONITOR, file->str());
    files_.emplace(file->local_path.string(), std::move(file));
  }
  _rebuild_token_index();
}

std::uint32_t QuildoFileStore::add_file(const std::filesystem::path& local_path, std::string_view fs_path,
                                        std::int64_t local_user_id, std::string_view status) {
  // The row is written first and read back, so the session is built from the stored row; the token
  // is the one the database returned.
  const std::uint32_t token = deps_.db.add_file(local_path, fs_path, local_user_id, {.status = std::string(status)});
  const std::optional<db::FileRow> row = deps_.db.get_file(local_path, local_user_id);
  log::info("Register Add {!r} in QuildoFileStore", CTX_MONITOR, local_path);
  // Built before the lock is taken: building reads the database and may create a cloud client.
  std::shared_ptr<QuildoFile> file = row ? QuildoFile::build(*row, deps_) : nullptr;
  if (!file) {
    // A row that nothing watches would keep the file "busy" and be swept as stale later: it goes.
    try {
      deps_.db.delete_file(local_path, local_user_id);
    } catch (const std::exception& e) {
      log::error("Cannot delete the row of {!r}: {}", CTX_MONITOR, local_path, e.what());
    }
    throw RegistrationError("the edit session of " + local_path.string() + " cannot be built");
  }
  std::lock_guard<std::mutex> guard(store_mutex_);
  // A second add for a queued path keeps the first queued session, yet the token index takes the
  // new one: is_registered then finds the new session, compares it with the queued first and
  // answers false.
  add_queue_.emplace(file->local_path.string(), file);
  token_index_[token] = file;
  return token;
}

void QuildoFileStore::delete_file(const std::filesystem::path& local_path, std::int64_t local_user_id) {
  // Until the next get_quildo_files the token index still holds the session, so status polls for
  // its token keep answering.
  deps_.db.delete_file(local_path, local_user_id);
  log::info("Registering Rm {!r} in QuildoFileStore", CTX_MONITOR, local_path);
  std::lock_guard<std::mutex> guard(store_mutex_);
  remove_queue_.insert(local_path.string());
}

std::optional<nlohmann::ordered_json> QuildoFileStore::get_and_clear_webui_refresh_status(std::uint32_t token) {
  std::shared_ptr<QuildoFile> file;
  {
    std::lock_guard<std::mutex> guard(store_mutex_);
    const auto it = token_index_.find(token);
    if (it == token_index_.end()) return std::nullopt;
    // The session is taken out under the lock and read after it is released; the shared pointer
    // keeps it alive even if the set drops it meanwhile.
    file = it->second;
  }
  nlohmann::ordered_json entry;
  entry["token"] = file->local_file_token;
  entry["status"] = file->status();
  entry["modified"] = file->get_and_clear_fs_refresh();
  return entry;
}

bool QuildoFileStore::is_registered(std::uint32_t token) {
  std::lock_guard<std::mutex> guard(store_mutex_);
  const auto it = token_index_.find(token);
  if (it == token_index_.end()) return false;
  // As the next fetch will have it: removals apply before additions.
  const std::string path = it->second->local_path.string();
  // A queued addition decides first, as it replaces a removal queued in the same batch.
  if (const auto queued = add_queue_.find(path); queued != add_queue_.end()) return queued->second == it->second;
  const auto in_set = files_.find(path);
  return in_set != files_.end() && in_set->second == it->second && !remove_queue_.contains(path);
}

std::vector<std::shared_ptr<QuildoFile>> QuildoFileStore::get_quildo_files() {
  std::lock_guard<std::mutex> guard(store_mutex_);
  // Only paths in the set are erased, though the log line lists the whole queue. An addition for a
  // path still in the set is skipped and the old session stays; because removals ran first, a path
  // removed and re-added in one batch gets the new session.
  if (!add_queue_.empty() || !remove_queue_.empty()) {
    if (!remove_queue_.empty()) {
      std::vector<std::string> leaving;
      for (const std::string& p : remove_queue_) {
        if (files_.count(p) != 0) leaving.push_back(p);
      }
      if (!leaving.empty()) {
        std::string queued = "{";
        for (const std::string& p : remove_queue_) queued += (queued.size() > 1 ? ", " : "") + log::quote(p);
        log::info("Removing from monitor loop: {0}", CTX_MONITOR, queued + "}");
        for (const std::string& p : leaving) files_.erase(p);
      }
    }
    for (auto& [path, file] : add_queue_) {
      if (files_.count(path) != 0) {
        log::info("File {0} already in monitor loop", CTX_MONITOR, file->str());
        continue;
      }
      log::info("Adding to monitor loop: {}", CTX_MONITOR, file->str());
      files_.emplace(path, file);
    }
    // Rebuilding from the set drops tokens of removed sessions and of skipped additions.
    _rebuild_token_index();
    add_queue_.clear();
    remove_queue_.clear();
  }
  // Pointer copies let the monitor task use the sessions without holding the store lock.
  std::vector<std::shared_ptr<QuildoFile>> out;
  out.reserve(files_.size());
  for (const auto& [path, file] : files_) out.push_back(file);
  return out;
}

void QuildoFileStore::_rebuild_token_index() {
  token_index_.clear();
  for (const auto& [path, file] : files_) token_index_[file->local_file_token] = file;
}

}  // namespace quildo

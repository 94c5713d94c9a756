// SPDX-License-Identifier: Apache-2.0
// QuildoFileStore: the process's edit sessions. Web request threads register (add_file) and
// unregister (delete_file) edit sessions through two queues and answer status polls through the
// token index; the monitor task takes the edit-session set with get_quildo_files(), which applies
// the queued removals before the queued additions.
//
// One store per process, created at start-up after the stale-session sweep. All methods are safe
// from any thread: the store lock guards both queues, the token index and every change of the
// set; the database calls of add_file and delete_file run before it is taken.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "const/edit_const.hpp"
#include "edit/quildo_file.hpp"

namespace quildo {

// A new edit session could not be built from its row (its user cannot be resolved, a database
// error while resolving it): the row is gone again and nothing would watch the file.
class RegistrationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class QuildoFileStore {
 public:
  // Loads every row of `fsfile` that builds into an edit session.
  explicit QuildoFileStore(EditDeps deps);
  QuildoFileStore(const QuildoFileStore&) = delete;
  QuildoFileStore& operator=(const QuildoFileStore&) = delete;

  // Writes the row and queues the edit session; returns the new local file token. When the edit
  // session cannot be built, its row is deleted again and RegistrationError raised. Database errors
  // propagate.
  std::uint32_t add_file(const std::filesystem::path& local_path, std::string_view fs_path, std::int64_t local_user_id,
                         std::string_view status = FILE_STATUS_DOWNLOADED);
  // Deletes the row and queues the local path's removal. Database errors propagate.
  void delete_file(const std::filesystem::path& local_path, std::int64_t local_user_id);
  // {"token", "status", "modified"} for a known token (taking its refresh flag), else nullopt.
  std::optional<nlohmann::ordered_json> get_and_clear_webui_refresh_status(std::uint32_t token);
  // Whether an edit session of that token is registered and not unregistered since.
  bool is_registered(std::uint32_t token);
  // The edit-session set after the queued changes (monitor task only).
  std::vector<std::shared_ptr<QuildoFile>> get_quildo_files();

 private:
  void _rebuild_token_index();

  const EditDeps deps_;
  std::mutex store_mutex_;                                            // the store lock: guards everything below
  std::map<std::string, std::shared_ptr<QuildoFile>> files_;          // the set, by local path
  std::map<std::uint32_t, std::shared_ptr<QuildoFile>> token_index_;  // by local file token
  std::map<std::string, std::shared_ptr<QuildoFile>> add_queue_;      // by local path, first one kept
  std::set<std::string> remove_queue_;                                // local paths
};

}  // namespace quildo

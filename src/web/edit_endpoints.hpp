// SPDX-License-Identifier: Apache-2.0
// The working endpoints of "/quildo": `edit` opens a cloud file in its desktop application (device
// id, stored access token, download into a fresh private edit folder, edit-session registration,
// README, launcher), `status` answers the web page's polls, and `oauth` stores the access token of
// a sign-in and sends the browser back to its cloud domain.
//
// EditEndpoints keeps references to the store, the keystore and what its EditDeps name, which must
// outlive it. Its handlers run on the web server's request threads, several at a time; the device
// map and the groups of edits under way sit behind their own mutexes, and everything else they
// touch is thread-safe on its own (database, keystore, cloud clients, store, queue).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "edit/quildo_file.hpp"

namespace quildo {

class DomainSignature;
class Exchange;
class Keystore;
class Response;
class QuildoFileStore;
class WebServer;

class EditEndpoints {
 public:
  // `deps` gives the database, the cloud clients and the notification queue; `signature` admits the
  // cloud URLs of edit requests (see edit_schema()). All outlive the endpoints.
  EditEndpoints(EditDeps deps, Keystore& keystore, QuildoFileStore& store, DomainSignature* signature);
  EditEndpoints(const EditEndpoints&) = delete;
  EditEndpoints& operator=(const EditEndpoints&) = delete;

  // Registers "/edit" (POST, validated JSON), "/status" (POST, validated JSON) and "/oauth" (GET)
  // under `prefix`.
  void mount(WebServer& server, std::string_view prefix = "/quildo");

  void edit(Exchange& exchange);
  void status(Exchange& exchange);
  // A request without one of its three parameters is refused with 400.
  void oauth(Exchange& exchange);

  // The answer of an edit: a status and, for 200, the JSON body (error statuses carry the default
  // error body).
  struct Answer {
    int status = 200;
    nlohmann::ordered_json body;
  };
  Answer _handle_cfs_edit(const std::string& fs_path, const std::string& cfs_url, const std::string& user,
                          const std::string& cookies, const std::string& device_id);
  // An edit of a validated body: the busy check, the device id, then _handle_cfs_edit. Edits of the
  // same user, cloud URL and cloud path run one at a time: one that arrives while another is under
  // way waits for it and, when that one registered an edit session that is still there, answers
  // that session instead of downloading the file a second time.
  Answer edit_file(const std::string& fs_path, const std::string& cfs_url, const std::string& user,
                   const std::string& cookies);

  // The cloud URL recorded for a device id when it was asked to sign in.
  std::optional<std::string> device_fs_url(const std::string& device_id) const;

 private:
  // The edits of one user, cloud URL and cloud path that are under way or waiting.
  struct EditsOfOneFile {
    std::mutex turn;                     // held by the edit under way
    std::optional<std::uint32_t> token;  // the session an edit of this group registered; under `turn`
    int edits = 0;                       // under way or waiting; guarded by edits_mutex_
  };
  class EditTurn;
  // Downloads the cloud file to `local_path`; null, after a notice, when no answer came.
  std::shared_ptr<Response> _download(const std::string& user, const std::string& cfs_url, const std::string& cookies,
                                      const std::string& fs_path, const std::filesystem::path& local_path);
  // The answer of an edit whose download answered `code` (not 200).
  Answer _refusal(int code, const std::string& fs_path, const std::string& cfs_url, const std::string& user,
                  const std::string& device_id);
  void _remember_device(const std::string& device_id, const std::string& cfs_url);
  Answer _edit_in_turn(const std::string& fs_path, const std::string& cfs_url, const std::string& user,
                       const std::string& cookies);

  const EditDeps deps_;
  Keystore& keystore_;
  QuildoFileStore& store_;
  DomainSignature* signature_;
  mutable std::mutex device_fs_map_mutex_;
  std::map<std::string, std::string> device_fs_map_;  // device id -> cloud URL; guarded above
  std::mutex edits_mutex_;
  std::map<std::string, std::shared_ptr<EditsOfOneFile>> edits_;  // by user, cloud URL and path; guarded above
};

// `size` characters drawn uniformly from `chars`.
std::string get_random_string(int size = 6, std::string_view chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
// A random version-4 UUID, 36 lower-case characters.
std::string generate_uuid();
// The readme's name beside a downloaded file of that name.
std::string readme_name_for(std::string_view file_name);
// Writes the six-line readme (UTF-8, a line feed after every line on every system) into `folder`.
// Throws std::ios_base::failure when it cannot be written.
void create_readme(const std::filesystem::path& folder, std::string_view file_name,
                   const std::filesystem::path& local_path, std::string_view fs_path, std::string_view user,
                   std::string_view cfs_url);
// The cloud URL followed by the percent-encoded redirect path; a path that does not begin with "/"
// gets one, so the browser always lands on the cloud URL's own host.
std::string oauth_redirect_target(std::string_view cfs_url, std::string_view redirect_url);

// Runs `fn` on a detached thread named `thread_name` (the process does not wait for it at exit)
// and returns at once; the future holds its completion or the error it raised.
std::future<void> run_async(std::string thread_name, std::function<void()> fn);

}  // namespace quildo

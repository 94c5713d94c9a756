// SPDX-License-Identifier: Apache-2.0
#include "web/edit_endpoints.hpp"

#include <botan/system_rng.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <thread>
#include <utility>

#include "api/cfs.hpp"
#include "const/client_const.hpp"
#include "const/edit_const.hpp"
#include "const/error_const.hpp"
#include "const/notify_const.hpp"
#include "const/path_const.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/thread_guard.hpp"
#include "core/thread_name.hpp"
#include "core/util.hpp"
#include "desktop/notify.hpp"
#include "edit/file_store.hpp"
#include "http_client/exceptions.hpp"
#include "reporting/scope.hpp"
#include "settings/folders.hpp"
#include "state/db.hpp"
#include "state/keystore.hpp"
#include "web/response.hpp"
#include "web/server.hpp"
#include "web/validator.hpp"

namespace quildo {
namespace {

namespace fs = std::filesystem;

// The error_code overload swallows every failure, so the guard's destructor can call this without
// throwing.
void remove_folder(const fs::path& folder) noexcept {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// Removes the edit folder (and unregisters its edit session) unless the edit succeeded, so that a
// refused or failed edit leaves nothing behind.
class EditFolderGuard {
 public:
  EditFolderGuard(fs::path folder, QuildoFileStore& store) : folder_(std::move(folder)), store_(store) {}
  // Runs on every exit before keep(): it unregisters first, then removes the folder; a failed
  // unregister is logged and the folder is removed anyway.
  ~EditFolderGuard() {
    if (done_) return;
    if (registered_) {
      try {
        store_.delete_file(registered_->first, registered_->second);
      } catch (...) {
        log::exception("Cannot unregister {!r}", CTX_CLIENT, registered_->first);
      }
    }
    remove_folder(folder_);
  }
  EditFolderGuard(const EditFolderGuard&) = delete;
  EditFolderGuard& operator=(const EditFolderGuard&) = delete;
  // Called only after add_file() succeeded, so the destructor undoes a registration that really
  // exists.
  void registered(const fs::path& local_path, std::int64_t user_id) { registered_.emplace(local_path, user_id); }
  // After this the destructor does nothing: the folder and its registration stay.
  void keep() { done_ = true; }

 private:
  fs::path folder_;
  QuildoFileStore& store_;
  std::optional<std::pair<fs::path, std::int64_t>> registered_;
  bool done_ = false;
};

// A failure answer with one error plus the device_id, the value the oauth endpoint later takes as
// its device_id parameter.
nlohmann::ordered_json token_failure(std::string_view code, std::string_view msg, const std::string& device_id) {
  return get_failure_response(nlohmann::ordered_json::array({make_error(code, msg)}),
                              nlohmann::ordered_json{{"device_id", device_id}});
}

// The file name of a cloud path: its last segment, which must name one file.
std::string file_name_of(std::string_view fs_path) {
  const std::size_t slash = fs_path.rfind('/');
  const std::string name(slash == std::string_view::npos ? fs_path : fs_path.substr(slash + 1));
  // The filename() comparison rejects a segment the platform path would split further. Examples:
  // "docs/a.txt" gives "a.txt"; "docs/" gives "" and "x/.." gives "..", both answered with 400.
  if (name.empty() || name == "." || name == ".." || fs::path(name).filename().string() != name) {
    throw HttpStatusError(400, "the cloud path names no file");
  }
  return name;
}

}  // namespace

// ---- helpers ----------------------------------------------------------------------------------

std::string get_random_string(int size, std::string_view chars) {
  // Seeded once per thread, so concurrent edits draw folder names without a lock; device ids take
  // their bytes from the system RNG in generate_uuid() instead.
  thread_local std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, chars.size() - 1);
  std::string out;
  for (int i = 0; i < size; ++i) out.push_back(chars[pick(gen)]);
  return out;
}

std::string generate_uuid() {
  // Sixteen bytes from Botan's system RNG, turned into text by uuid4_text().
  std::array<std::uint8_t, 16> random{};
  Botan::system_rng().randomize(random.data(), random.size());
  return uuid4_text(random);
}

std::string readme_name_for(std::string_view file_name) {
  // Keeps the readme from taking the edited file's own name: a file called README_FILENAME, in any
  // ASCII case, gets ALT_README_FILENAME instead.
  return std::string(ascii_iequals(file_name, README_FILENAME) ? ALT_README_FILENAME : README_FILENAME);
}

void create_readme(const fs::path& folder, std::string_view file_name, const fs::path& local_path,
                   std::string_view fs_path, std::string_view user, std::string_view cfs_url) {
  std::ofstream out;
  // With these exception bits a failed open, write or close throws, so create_readme() never
  // returns after writing only part of the file.
  out.exceptions(std::ios::failbit | std::ios::badbit);
  // Binary mode: a line feed after every line on every system.
  out.open(folder / readme_name_for(file_name), std::ios::binary | std::ios::trunc);
  out << "Use following information to manually upload file to Vantrel in case of any error:\n"
      << "\n"
      << "LOCAL FILE PATH: " << local_path.string() << "\n"
      << "VANTREL FILE PATH: " << fs_path << "\n"
      << "USER NAME: " << user << "\n"
      << "DOMAIN NAME: " << cfs_url << "\n";
  out.close();
}

std::string oauth_redirect_target(std::string_view cfs_url, std::string_view redirect_url) {
  std::string path(redirect_url);
  // A redirect without a leading slash gets one: "files/a" becomes "/files/a" and "" becomes "/",
  // and the quoted path is appended to cfs_url.
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  return std::string(cfs_url) + quote_cfs_path(path);
}

std::future<void> run_async(std::string thread_name, std::function<void()> fn) {
  auto promise = std::make_shared<std::promise<void>>();
  std::future<void> future = promise->get_future();
  // A detached thread; the promise is shared with it, so the caller may drop the returned future,
  // as oauth() does, and the thread still settles the promise.
  std::thread([name = std::move(thread_name), fn = std::move(fn), promise]() {
    name_this_thread(name);
    guard_thread_body(name, [&] {
      try {
        fn();
      } catch (...) {
        promise->set_exception(std::current_exception());
        // Returning here keeps set_value() from running on an already settled promise, which would
        // throw.
        return;
      }
      promise->set_value();
    });
  }).detach();
  return future;
}

// ---- endpoints --------------------------------------------------------------------------------

EditEndpoints::EditEndpoints(EditDeps deps, Keystore& keystore, QuildoFileStore& store, DomainSignature* signature)
    : deps_(std::move(deps)), keystore_(keystore), store_(store), signature_(signature) {}

// edit and status read JSON bodies that their validate tool checks against a schema before the
// handler runs; oauth is a GET with query parameters and no tools.
void EditEndpoints::mount(WebServer& server, std::string_view prefix) {
  const std::string base(prefix);
  server.add_endpoint(Endpoint{
      base + "/edit", {"POST"}, [this](Exchange& e) { edit(e); }, true, {validate_tool(edit_schema(signature_))}});
  server.add_endpoint(
      Endpoint{base + "/status", {"POST"}, [this](Exchange& e) { status(e); }, true, {validate_tool(status_schema())}});
  server.add_endpoint(Endpoint{base + "/oauth", {"GET"}, [this](Exchange& e) { oauth(e); }, false, {}});
}

void EditEndpoints::_remember_device(const std::string& device_id, const std::string& cfs_url) {
  std::lock_guard<std::mutex> guard(device_fs_map_mutex_);
  // The last edit of a device wins; oauth() reads this domain back to build its redirect.
  device_fs_map_[device_id] = cfs_url;
}

std::optional<std::string> EditEndpoints::device_fs_url(const std::string& device_id) const {
  std::lock_guard<std::mutex> guard(device_fs_map_mutex_);
  const auto it = device_fs_map_.find(device_id);
  if (it == device_fs_map_.end()) return std::nullopt;
  return it->second;
}

void EditEndpoints::edit(Exchange& exchange) {
  if (!exchange.json() || !exchange.json()->is_object()) throw HttpStatusError(400, "edit without a body");
  const nlohmann::ordered_json& body = *exchange.json();
  const std::string fs_path = body.at("fs_path").get<std::string>();
  const std::string cfs_url = body.at("cfs_url").get<std::string>();
  const std::string user = body.at("user").get<std::string>();
  // Cookies are passed on as re-serialised JSON text; a body without them yields "{}".
  const std::string cookies = body.contains("cookies") ? body.at("cookies").dump() : std::string("{}");

  Answer answer = edit_file(fs_path, cfs_url, user, cookies);
  // Only the status is turned into an error here; a 200 answer carries success or failure in its
  // body.
  if (answer.status != 200) throw HttpStatusError(answer.status, "edit answered " + std::to_string(answer.status));
  exchange.answer_json(answer.body);
}

// Membership of one group of edits for the life of one edit: the group is forgotten once its last
// edit is done, so a later edit of the same file starts afresh.
class EditEndpoints::EditTurn {
 public:
  EditTurn(EditEndpoints& endpoints, std::string key) : endpoints_(endpoints), key_(std::move(key)) {
    std::lock_guard<std::mutex> guard(endpoints_.edits_mutex_);
    // operator[] creates the slot for a new key; the shared group stays alive through group_ even
    // after the map entry is erased.
    std::shared_ptr<EditsOfOneFile>& group = endpoints_.edits_[key_];
    if (!group) group = std::make_shared<EditsOfOneFile>();
    ++group->edits;
    group_ = group;
  }
  ~EditTurn() {
    std::lock_guard<std::mutex> guard(endpoints_.edits_mutex_);
    // Erased under the same mutex that creates groups, so a new edit either joins the live group
    // or starts a fresh one, never one being removed.
    if (--group_->edits == 0) endpoints_.edits_.erase(key_);
  }
  EditTurn(const EditTurn&) = delete;
  EditTurn& operator=(const EditTurn&) = delete;
  EditsOfOneFile& group() { return *group_; }

 private:
  EditEndpoints& endpoints_;
  const std::string key_;
  std::shared_ptr<EditsOfOneFile> group_;
};

EditEndpoints::Answer EditEndpoints::edit_file(const std::string& fs_path, const std::string& cfs_url,
                                               const std::string& user, const std::string& cookies) {
  // The parts are separated by a byte none of them may hold.
  EditTurn member(*this, user + '\0' + cfs_url + '\0' + fs_path);
  // try_to_lock only lets a waiting edit be logged; it then blocks, so edits of one file by one
  // user on one domain run one after another.
  std::unique_lock<std::mutex> turn(member.group().turn, std::try_to_lock);
  if (!turn.owns_lock()) {
    log::info("Edit of {!r} waits for the one under way", CTX_CLIENT, fs_path);
    turn.lock();
  }
  // A waiting edit whose predecessor left a token still registered in the store gets that token
  // instead of a second download; a group holding no token runs the edit.
  if (const std::optional<std::uint32_t> token = member.group().token; token && store_.is_registered(*token)) {
    log::info("Edit of {!r} arrived while another was under way: answering its session", CTX_CLIENT, fs_path);
    nlohmann::ordered_json answer = SUCCESS_DICTIONARY;
    answer["token"] = *token;
    return {200, answer};
  }
  Answer answer = _edit_in_turn(fs_path, cfs_url, user, cookies);
  // Only a success carrying a token is remembered; a failure answer such as "already being edited"
  // has no token and leaves the group's token unset.
  if (answer.status == 200 && answer.body.contains("token")) {
    member.group().token = answer.body.at("token").get<std::uint32_t>();
  }
  return answer;
}

EditEndpoints::Answer EditEndpoints::_edit_in_turn(const std::string& fs_path, const std::string& cfs_url,
                                                   const std::string& user, const std::string& cookies) {
  // A busy file is answered with 200 and a failure body, not an HTTP error, so edit() passes it to
  // the page.
  if (deps_.db.is_file_busy(cfs_url, fs_path)) {
    log::warn("File is in use on local machine: {!r}", CTX_CLIENT, fs_path);
    nlohmann::ordered_json answer = FAILURE_DICTIONARY;
    answer["reason"] = "File is already being edited.";
    return {200, answer};
  }

  // Without a device id for this user and domain one is made: an existing row without an id
  // receives it, and a missing row is added with it.
  std::optional<std::string> device_id = deps_.db.get_uuid(user, cfs_url);
  if (!device_id) {
    device_id = generate_uuid();
    if (const std::optional<std::int64_t> uid = deps_.db.get_cfs_local_user_id(user, cfs_url)) {
      // A row of an earlier version without a device id: give that row the id. Adding a second
      // row would leave get_uuid() finding this one, and the token stored for the new id would
      // never be found: the user would be asked to sign in forever.
      deps_.db.set_user_device_id(*uid, *device_id);
    } else {
      deps_.db.add_cfs_user(user, cfs_url, *device_id);
    }
  }
  // Every crash report raised while the file is fetched and opened names the user, the domain and
  // the device.
  auto scope = push_scope(user, get_vantrel_domain(cfs_url).value_or(""), *device_id);
  // The scope from push_scope() lives until this call returns, covering the whole fetch and open.
  return _handle_cfs_edit(fs_path, cfs_url, user, cookies, *device_id);
}

EditEndpoints::Answer EditEndpoints::_handle_cfs_edit(const std::string& fs_path, const std::string& cfs_url,
                                                      const std::string& user, const std::string& cookies,
                                                      const std::string& device_id) {
  try {
    // Only whether a token exists matters here; the returned value is unused. A KeystoreError asks
    // the page to sign in, and the domain is remembered for the oauth redirect.
    keystore_.get_access_token(device_id);
  } catch (const KeystoreError& e) {
    log::info("OAuth token needed for the user {!r}: {}", CTX_CLIENT, user, e.what());
    _remember_device(device_id, cfs_url);
    return {200, token_failure(CODE_OAUTH_TOKEN_NOT_FOUND, MSG_OAUTH_TOKEN_NOT_FOUND, device_id)};
  }
  log::info("Editing: {!r}, {}", CTX_CLIENT, fs_path, user);

  // An unusable cloud path throws a 400 before any folder exists.
  const std::string file_name = file_name_of(fs_path);
  const fs::path temp = get_temp_folder();
  const fs::path folder = temp / get_random_string(EDIT_FOLDER_NAME_LENGTH);
  // A fresh folder every time: an existing one is someone else's edit, never reused.
  if (!fs::create_directory(folder)) throw std::runtime_error("edit folder " + folder.string() + " exists already");
  // From here every throw and every return except the success path removes the folder.
  EditFolderGuard guard(folder, store_);
  // Replace, not add: the folder ends with owner read, write and execute only.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path local_path = folder / file_name;
  log::info("Downloading to: {!r}", CTX_CLIENT, local_path);

  deps_.notifications.send_message(STATUS_DOWNLOADING, file_name);

  const std::optional<std::int64_t> local_user_id = deps_.db.get_cfs_local_user_id(user, cfs_url);
  if (!local_user_id) throw std::runtime_error("the user row is gone");
  // The cookies are stored for the user before the download.
  deps_.db.set_cookies(*local_user_id, cookies);

  const std::shared_ptr<Response> response = _download(user, cfs_url, cookies, fs_path, local_path);
  // _download() has already logged and notified, so a null response only needs the 500.
  if (!response) return {500, {}};
  const int code = response->status_code();
  if (code == 200) {
    try {
      // Any earlier registration of this path for the user is removed before the new one is added.
      store_.delete_file(local_path, *local_user_id);
    } catch (const std::exception& e) {
      log::error("Error deleting {!r} from DB: {}", CTX_CLIENT, fs_path, e.what());
      deps_.notifications.send_message(STATUS_DOWNLOAD_FAILED, file_name);
      return {500, {}};
    }
    std::uint32_t token = 0;
    try {
      token = store_.add_file(local_path, fs_path, *local_user_id, FILE_STATUS_DOWNLOADED);
    } catch (const std::exception& e) {
      // Nothing would watch the file: the edit fails and its folder goes.
      log::error("Cannot register {!r}: {}", CTX_CLIENT, fs_path, e.what());
      deps_.notifications.send_message(STATUS_DOWNLOAD_FAILED, file_name);
      return {500, {}};
    }
    // Registered before the readme is written and kept only after it: if create_readme() throws,
    // the guard unregisters the file and removes the folder.
    guard.registered(local_path, *local_user_id);
    create_readme(folder, file_name, local_path, fs_path, user, cfs_url);
    guard.keep();
    try {
      // A file that fails to open is logged and notified, but the edit still succeeds with its
      // token, and the folder and registration stay.
      open_file(local_path);
    } catch (const std::exception& e) {
      log::error("Error occurred while opening {!r} file: {}", CTX_CLIENT, local_path, e.what());
      deps_.notifications.send_message(STATUS_DOWNLOAD_FAILED, file_name);
    }
    nlohmann::ordered_json answer = SUCCESS_DICTIONARY;
    answer["token"] = token;
    return {200, answer};
  }
  // Any download status other than 200 goes to _refusal().
  return _refusal(code, fs_path, cfs_url, user, device_id);
}

std::shared_ptr<Response> EditEndpoints::_download(const std::string& user, const std::string& cfs_url,
                                                   const std::string& cookies, const std::string& fs_path,
                                                   const fs::path& local_path) {
  try {
    std::shared_ptr<Vantrel> vantrel = deps_.get_vantrel_obj(user, cfs_url);
    vantrel->set_cookies(cookies);
    return vantrel->get_file(fs_path, local_path);
  } catch (const ConnectionError& e) {
    log::warn("Error occurred while downloading file: {!r}: {}", CTX_CLIENT, fs_path, e.what());
  } catch (const std::exception& e) {
    log::exception("Error occurred while downloading file: {!r}: {}", CTX_CLIENT, fs_path, e.what());
  }
  // Both caught error kinds end here: a ConnectionError is only a warning, any other error is
  // logged with its trace.
  deps_.notifications.send_message(STATUS_DOWNLOAD_FAILED, local_path.filename().string());
  return nullptr;
}

EditEndpoints::Answer EditEndpoints::_refusal(int code, const std::string& fs_path, const std::string& cfs_url,
                                              const std::string& user, const std::string& device_id) {
  // An invalid token, like a missing one, answers 200 with the device id and remembers the domain,
  // so the sign-in round through oauth() can follow.
  if (code == 401) {
    log::error("OAuth token of {!r} user for {} is invalid", CTX_CLIENT, user, cfs_url);
    _remember_device(device_id, cfs_url);
    return {200, token_failure(CODE_OAUTH_TOKEN_INVALID, MSG_OAUTH_TOKEN_INVALID, device_id)};
  }
  if (code == 404) {
    log::error("File not found on server: {!r}", CTX_CLIENT, fs_path);
    return {200,
            get_failure_response(nlohmann::ordered_json::array({make_error(CODE_FILE_NOT_FOUND, MSG_FILE_NOT_FOUND)}))};
  }
  // Error statuses pass through unchanged; anything outside 400 to 599 becomes 500. Examples: 403
  // gives 403, 302 gives 500.
  return {code >= 400 && code <= 599 ? code : 500, {}};
}

void EditEndpoints::status(Exchange& exchange) {
  if (!exchange.json() || !exchange.json()->is_object()) throw HttpStatusError(400, "status without a body");
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const nlohmann::ordered_json& t : exchange.json()->at("tokens")) {
    // Entries that are not integers are skipped silently, never answered with an error.
    if (!t.is_number_integer()) continue;
    const std::int64_t value = t.get<std::int64_t>();
    // A local file token is an unsigned 32-bit number; nothing else can be known.
    if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) continue;
    // Only tokens for which the store returns an entry appear in file_status; an answer may list
    // none of the tokens.
    if (std::optional<nlohmann::ordered_json> entry =
            store_.get_and_clear_webui_refresh_status(static_cast<std::uint32_t>(value))) {
      entries.push_back(std::move(*entry));
    }
  }
  nlohmann::ordered_json answer = SUCCESS_DICTIONARY;
  answer["file_status"] = std::move(entries);
  exchange.answer_json(answer);
}

void EditEndpoints::oauth(Exchange& exchange) {
  const std::optional<std::string> access_token = exchange.param("access_token");
  const std::optional<std::string> device_id = exchange.param("device_id");
  const std::optional<std::string> redirect_url = exchange.param("redirect_url");
  // All three query parameters are required; a missing one gives 400 before the database is read.
  if (!access_token || !device_id || !redirect_url) throw HttpStatusError(400, "oauth without its parameters");

  const db::DeviceUser device = deps_.db.get_user_with_device_id(*device_id);
  // A device id with no user or no domain in the database gives 404, before any token is stored.
  if (!device.username || device.username->empty() || !device.fs_url || device.fs_url->empty()) {
    log::error("Device was not found for {!r}", CTX_CLIENT, *device_id);
    throw HttpStatusError(404, "unknown device");
  }
  try {
    // The token is stored before the tracking post and the redirect; a keystore failure becomes a
    // 500 carrying its text.
    keystore_.set_access_token(*device_id, *access_token);
  } catch (const KeystoreError& e) {
    throw HttpStatusError(500, e.what());
  }
  std::shared_ptr<Vantrel> vantrel = deps_.get_vantrel_obj(*device.username, *device.fs_url);
  // The future is dropped: the tracking post runs in the background and the redirect never waits
  // for it.
  run_async("TRACKING _ASYNC", [vantrel] { vantrel->post_device_tracking_info(); });

  // The domain comes only from _remember_device(), held in memory by this object, so a device for
  // which this object never asked a sign-in gets 500 even after its token is stored.
  const std::optional<std::string> cfs_url = device_fs_url(*device_id);
  if (!cfs_url) throw HttpStatusError(500, "no sign-in was asked for this device");
  const std::string target = oauth_redirect_target(*cfs_url, *redirect_url);
  log::info("Redirecting to: {!r}", CTX_CLIENT, target);
  exchange.redirect(target, 302);
}

}  // namespace quildo

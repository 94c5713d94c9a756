// SPDX-License-Identifier: Apache-2.0
// The cloud file API: one Vantrel object per (user name, cloud URL) pair, through which Quildo
// downloads, uploads, locks, unlocks and inspects cloud files, reports the device, checks that the
// cloud is reachable and reads the server settings.
//
// A Vantrel object knows the user's device id (read once from the database), reads the OAuth
// access token from the keystore afresh for every request (never cached here), keeps the web
// cookies the browser handed over and builds the REST URLs. Calls return the HTTP client's
// Response without judging its status, except where a method says otherwise; transfer failures
// of the file calls propagate as the RequestException types of http_client/exceptions.hpp.
//
// Ownership and threads: a VantrelCache, built once by start-up and handed to the parts that talk
// to the cloud, keeps one object per pair (one mutex) for its own life. An object may be used
// from several threads at once: the cookie map sits behind its own mutex (a request uses the map
// as it was when the request started) and every other field is fixed after construction.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "const/api_const.hpp"
#include "http_client/client.hpp"

namespace quildo {

class Keystore;
namespace db {
class Database;
}

class Vantrel {
 public:
  // Reads the device id (Database::get_uuid) and the stored cookies of the user (an empty map when
  // none, or when the stored text is not a JSON object). `development` selects the API segment
  // "public-api" instead of "api". `transport`: the proxy and, in tests, the development CA.
  // `db` and `keystore` must outlive the object.
  Vantrel(db::Database& db, Keystore& keystore, std::string user, std::string cfs_url, bool development,
          TransportOptions transport = {});
  Vantrel(const Vantrel&) = delete;
  Vantrel& operator=(const Vantrel&) = delete;

  const std::string& user() const { return user_; }
  const std::string& cfs_url() const { return cfs_url_; }
  const std::optional<std::string>& uuid() const { return uuid_; }
  const std::string& api() const { return api_; }
  const HTTPClient& http_client() const { return http_client_; }

  // A copy of the cookie map.
  CookieMap cookies() const;
  // Replaces the cookies with the JSON object in `text`. Throws std::invalid_argument when the
  // text is not a JSON object of texts; the cookies are then unchanged.
  void set_cookies(std::string_view text);

  // The user's access token from the keystore; nullopt (after an error line) on KeystoreError (no
  // token, or a corrupted one), so that the request goes out without "Authorization". Errors of
  // the credential store or the database propagate to the caller of the request.
  std::optional<std::string> get_access_token() const;

  // The URL of `tmpl` (a URL_* constant) for `cfs_path` (percent-encoded here); "https://" is put
  // in front unless the result already starts with "http://" or "https://".
  std::string get_url(std::string_view tmpl, std::string_view cfs_path = {}) const;
  // "User-Agent", "Vantrel-Client-Id", "X-Vantrel-Action-Source", "Connection", in this order.
  HeaderMap get_common_headers() const;

  // GET the file into `local_path`. 200: the file is complete there; any other status leaves the
  // server's body there and logs an error line.
  std::shared_ptr<Response> get_file(std::string_view cfs_path, const std::filesystem::path& local_path);
  // POST the file's bytes, streamed from disk with its size announced; the answer body is left
  // unread. A redirect is not followed: its 3xx comes back as the answer. A file that cannot be
  // opened raises std::filesystem::filesystem_error.
  std::shared_ptr<Response> post_file(std::string_view cfs_path, const std::filesystem::path& local_path);
  // Asks for (or renews) the lock; 200 carries "lock_token", 423 means someone else holds it. A
  // redirect is not followed (nor by unlock_file): its 3xx is the answer.
  std::shared_ptr<Response> lock_file(std::string_view cfs_path, std::string_view lock_token,
                                      long long timeout = LOCK_TIMEOUT);
  // Releases the lock; 200 or 404 mean unlocked.
  std::shared_ptr<Response> unlock_file(std::string_view cfs_path, std::string_view lock_token);
  // The file's metadata; the JSON answer holds "canUserLockFile".
  std::shared_ptr<Response> get_file_metadata(std::string_view cfs_path);
  // Reports this device to the cloud. Never raises once the request is built; failures are
  // logged as warnings, a missing device id as an error.
  void post_device_tracking_info();
  // True when the online check answers 200 with "Orvane" (white space around it ignored). A
  // transfer failure answers false; an unexpected other error answers true.
  bool is_online();
  // The "settings" member of the settings answer; nullopt on a transfer failure or a status
  // other than 200. A 200 body that is not JSON raises HTTPClientError, one without "settings"
  // raises std::out_of_range.
  std::optional<nlohmann::ordered_json> get_server_settings();

  // Tests: called with every response this object receives, before it is interpreted (a call
  // that raises reports nothing).
  using ResponseObserver = std::function<void(const Response&)>;
  void set_response_observer_for_tests(ResponseObserver observer);

 private:
  std::shared_ptr<Response> _get(const std::string& url, RequestOptions options);
  std::shared_ptr<Response> _post(const std::string& url, RequestData data, RequestOptions options);
  std::shared_ptr<Response> _post_json(std::string_view tmpl, std::string_view cfs_path,
                                       const nlohmann::ordered_json& body, bool allow_redirects = true);
  void _observe(const Response& response);

  Keystore& keystore_;
  const std::string user_;
  const std::string cfs_url_;
  const std::optional<std::string> uuid_;
  const std::string api_;
  HTTPClient http_client_;

  mutable std::mutex cookies_mutex_;
  CookieMap cookies_;  // guarded by cookies_mutex_

  std::mutex observer_mutex_;
  ResponseObserver observer_;  // guarded by observer_mutex_
};

// How the cache creates its objects: `development` selects the public API path segment,
// `transport` carries the proxy (and, in tests, the development CA).
struct VantrelSettings {
  bool development = false;
  TransportOptions transport{};
};

// The cloud clients of the process: one Vantrel per (user name, cloud URL), created on first use
// and kept as long as the cache. Safe from any thread; the database and the keystore must outlive
// it (and every object it handed out).
class VantrelCache {
 public:
  VantrelCache(db::Database& db, Keystore& keystore, VantrelSettings settings);
  VantrelCache(const VantrelCache&) = delete;
  VantrelCache& operator=(const VantrelCache&) = delete;

  // The object of the pair. Looking up and creating is one step under the cache mutex, so one pair
  // never gets two objects. Database errors of the creation propagate.
  std::shared_ptr<Vantrel> get_vantrel_obj(std::string_view user, std::string_view cfs_url);

 private:
  db::Database& db_;
  Keystore& keystore_;
  const VantrelSettings settings_;
  std::mutex objects_mutex_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Vantrel>> objects_;  // guarded by objects_mutex_
};

// The text before the first "." of the URL's network location (host with any port), such as the
// customer's sub-domain; nullopt when the URL has no network location (no "scheme://").
std::optional<std::string> get_vantrel_domain(std::string_view cfs_url);

// "VQL/" followed by the build revision, such as "VQL/82".
std::string get_client_revision();

// True when the program's pointers are wider than 32 bits.
bool is_64bits();

// The percent-encoded form of a cloud path: every UTF-8 byte except letters, digits and
// "_.-~/" becomes "%XX" (upper-case hex).
std::string quote_cfs_path(std::string_view cfs_path);

// The MIME type that the platform's extension table gives for the file name's extension, or
// "application/octet-stream".
std::string guess_mime_type(std::string_view file_name);

}  // namespace quildo

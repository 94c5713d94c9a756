// SPDX-License-Identifier: Apache-2.0
#include "api/cfs.hpp"

#include <cerrno>
#include <fstream>
#include <map>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "api/mime_types.hpp"
#include "const/client_const.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "http_client/exceptions.hpp"
#include "http_client/utils.hpp"
#include "settings/version.hpp"
#include "state/db.hpp"
#include "state/keystore.hpp"

namespace quildo {
namespace {

constexpr std::string_view DEFAULT_MIME_TYPE = "application/octet-stream";

// The cookie map of a JSON object text; texts are kept, other scalar values written as JSON.
// Throws std::invalid_argument when the text is not a JSON object of scalars.
CookieMap parse_cookies(std::string_view text) {
  // With exceptions turned off, text that is not valid JSON parses to a discarded value, which is
  // not an object, so bad JSON and non-object JSON both end in the same invalid_argument.
  auto doc = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) throw std::invalid_argument("cookies are not a JSON object");
  CookieMap cookies;
  // Example: {"a":"x","b":2,"c":true} gives a="x", b="2" and c="true"; a null, array or object
  // value throws, naming the cookie but not its value.
  for (const auto& [name, value] : doc.items()) {
    if (value.is_string()) {
      cookies[name] = value.get<std::string>();
    } else if (value.is_primitive() && !value.is_null()) {
      cookies[name] = value.dump();
    } else {
      throw std::invalid_argument("cookie " + name + " has no text value");
    }
  }
  return cookies;
}

// The cookie names as a list ("['a', 'b']"): log lines name cookies, never show their values.
std::string cookie_names(const CookieMap& cookies) {
  // A size above 1 means a name already follows the opening bracket, so later names get a ", "
  // separator: {a, b} gives "['a', 'b']" if log::quote uses single quotes, and an empty map gives
  // "[]".
  std::string out = "[";
  for (const auto& kv : cookies) {
    if (out.size() > 1) out += ", ";
    out += log::quote(kv.first);
  }
  return out + "]";
}

}  // namespace

// ---- free functions ---------------------------------------------------------------------------

std::string quote_cfs_path(std::string_view cfs_path) {
  // Each byte is taken as unsigned char and percent-encoded on its own, so a multi-byte UTF-8
  // character becomes several escapes; '/' stays literal so path separators keep their meaning.
  std::string out;
  out.reserve(cfs_path.size());
  for (unsigned char c : cfs_path) {
    bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                c == '-' || c == '~' || c == '/';
    if (safe) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // Example: "my file/a+b" becomes "my%20file/a%2Bb", with the hex digits in upper case.
      append_hex(out, c, /*upper_case=*/true);
    }
  }
  return out;
}

std::string guess_mime_type(std::string_view file_name) {
  // With no '/', find_last_of gives npos and npos + 1 wraps to 0, so the whole name is the base.
  std::string_view base = file_name.substr(file_name.find_last_of('/') + 1);
  std::size_t dot = base.find_last_of('.');
  if (dot == std::string_view::npos) return std::string(DEFAULT_MIME_TYPE);
  // The extension keeps its dot and only the last one counts: "dir/arch.tar.GZ" gives ".GZ", and a
  // leading-dot name like ".profile" uses the whole name.
  std::string ext(base.substr(dot));
  if (auto type = platform_mime_type(ext)) return *type;
  // The platform table is tried with the name as given first; the lowered form, e.g. ".jpg" for
  // ".JPG", is tried only when it differs, which saves a second lookup.
  const std::string lower = ascii_lower(ext);
  if (lower != ext) {
    if (auto type = platform_mime_type(lower)) return *type;
  }
  return std::string(DEFAULT_MIME_TYPE);
}

std::optional<std::string> get_vantrel_domain(std::string_view cfs_url) {
  const std::string_view netloc = url_netloc(cfs_url);
  if (netloc.empty()) return std::nullopt;
  // The host's first dot-separated label: "team.example.com" gives "team"; a host without a dot is
  // returned whole, and an empty host gives nullopt.
  return std::string(netloc.substr(0, netloc.find('.')));
}

std::string get_client_revision() {
  // Every leading and trailing 'M' is stripped, so "MM1234M" gives "1234", and the result is the
  // client short name, a '/', and the stripped build text.
  std::string_view build = BUILD;
  while (!build.empty() && build.front() == 'M') build.remove_prefix(1);
  while (!build.empty() && build.back() == 'M') build.remove_suffix(1);
  return std::string(CLIENT_SHORT_NAME) + "/" + std::string(build);
}

bool is_64bits() { return sizeof(void*) > 4; }

// ---- VantrelCache -----------------------------------------------------------------------------

VantrelCache::VantrelCache(db::Database& db, Keystore& keystore, VantrelSettings settings)
    : db_(db), keystore_(keystore), settings_(std::move(settings)) {}

std::shared_ptr<Vantrel> VantrelCache::get_vantrel_obj(std::string_view user, std::string_view cfs_url) {
  // The lock is held across construction, so concurrent callers for the same (user, cfs_url) pair
  // always share one Vantrel and its cookies and HTTP client.
  std::lock_guard lock(objects_mutex_);
  auto key = std::make_pair(std::string(user), std::string(cfs_url));
  auto it = objects_.find(key);
  if (it == objects_.end()) {
    auto obj =
        std::make_shared<Vantrel>(db_, keystore_, key.first, key.second, settings_.development, settings_.transport);
    it = objects_.emplace(std::move(key), std::move(obj)).first;
  }
  return it->second;
}

// ---- Vantrel ----------------------------------------------------------------------------------

Vantrel::Vantrel(db::Database& db, Keystore& keystore, std::string user, std::string cfs_url, bool development,
                 TransportOptions transport)
    : keystore_(keystore),
      user_(std::move(user)),
      cfs_url_(std::move(cfs_url)),
      uuid_(db.get_uuid(user_, cfs_url_)),
      api_(development ? API_PUBLIC : API_PRIVATE),
      http_client_(std::make_shared<OAuth2>(TokenProvider([this] { return get_access_token(); })),
                   /*allow_redirects=*/true, std::move(transport)) {
  // Stored cookies are loaded only when the database knows a local user id and holds cookie text
  // for it; text that fails to parse is logged and ignored, leaving the cookie map empty.
  if (std::optional<std::int64_t> local_user_id = db.get_cfs_local_user_id(user_, cfs_url_)) {
    if (std::optional<std::string> stored = db.get_cookies(*local_user_id)) {
      try {
        cookies_ = parse_cookies(*stored);
      } catch (const std::invalid_argument& e) {
        log::warn("Ignoring the stored cookies of {0}: {1}", CTX_API_CFS, user_, e.what());
      }
    }
  }
}

CookieMap Vantrel::cookies() const {
  // A copy is returned under the lock, so a request works on a snapshot while set_cookies may swap
  // the map on another thread.
  std::lock_guard lock(cookies_mutex_);
  return cookies_;
}

void Vantrel::set_cookies(std::string_view text) {
  // Parsing happens before the lock is taken, so invalid text throws and leaves the current
  // cookies untouched.
  CookieMap parsed = parse_cookies(text);
  std::lock_guard lock(cookies_mutex_);
  cookies_ = std::move(parsed);
}

std::optional<std::string> Vantrel::get_access_token() const {
  try {
    // With no uuid, the keystore is asked for the token of an empty id.
    return keystore_.get_access_token(uuid_.value_or(""));
  } catch (const KeystoreError& e) {
    // No token stored, or one that cannot be decrypted, leaves the request unauthorised; the
    // cloud answers 401 and the caller handles that. A credential store that is locked or not
    // running, or a busy database, is no answer about the token: that error reaches the caller,
    // so that a passing failure never turns into a 401 that gives an upload up.
    log::error("Cannot read {!r} access token for {!r}: {}", CTX_API_CFS, user_, cfs_url_, e.what());
    return std::nullopt;
  }
}

std::string Vantrel::get_url(std::string_view tmpl, std::string_view cfs_path) const {
  // The path is encoded once, up front, and an empty path skips the encoder; every cfs_path
  // placeholder then gets the same encoded text.
  const std::string encoded = cfs_path.empty() ? std::string() : quote_cfs_path(cfs_path);
  std::string url;
  std::size_t i = 0;
  while (i < tmpl.size()) {
    // Placeholders have the form %(name)s; once no complete one is left, the rest of the template,
    // including an unclosed "%(", is copied literally.
    std::size_t open = tmpl.find("%(", i);
    std::size_t close = open == std::string_view::npos ? open : tmpl.find(")s", open);
    if (open == std::string_view::npos || close == std::string_view::npos) {
      url.append(tmpl.substr(i));
      break;
    }
    url.append(tmpl.substr(i, open - i));
    std::string_view name = tmpl.substr(open + 2, close - open - 2);
    if (name == "cfs_url") {
      url += cfs_url_;
    } else if (name == "cfs_path") {
      url += encoded;
    } else if (name == "api") {
      url += api_;
    } else if (name == "uuid") {
      url += uuid_.value_or("");
    } else {
      // Any other placeholder name is an error; a missing uuid, by contrast, is replaced with an
      // empty string.
      throw std::invalid_argument("unknown URL placeholder " + std::string(name));
    }
    i = close + 2;
  }
  if (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) return url;
  return "https://" + url;
}

HeaderMap Vantrel::get_common_headers() const {
  HeaderMap headers;
  headers[std::string(HEADER_USER_AGENT)] = get_user_agent_string();
  headers[std::string(HEADER_CLIENT_ID)] = uuid_.value_or("");
  headers[std::string(HEADER_ACTION_SOURCE)] = std::string(ACTION_SOURCE);
  headers["Connection"] = "Keep-Alive";
  return headers;
}

std::shared_ptr<Response> Vantrel::get_file(std::string_view cfs_path, const std::filesystem::path& local_path) {
  const std::string url = get_url(URL_UPLOAD_DOWNLOAD, cfs_path);
  log::info("get_file to local_path: {0} from {1}", CTX_API_CFS, local_path, url);
  CookieMap cookies = this->cookies();
  log::info("get_file url: {0} and cookies {1}", CTX_API_CFS, url, cookie_names(cookies));
  HeaderMap headers = get_common_headers();
  auto response = _get(url, {.headers = &headers, .cookies = std::move(cookies), .download_to_path = local_path});
  // A non-200 answer is only logged; the response is still returned so the caller decides what the
  // status means.
  if (response->status_code() != 200) {
    log::error("get_file failure: ({0}){1}", CTX_API_CFS, response->status_code(), response->headers().to_string());
  }
  return response;
}

std::shared_ptr<Response> Vantrel::post_file(std::string_view cfs_path, const std::filesystem::path& local_path) {
  log::info("post_file from local_path: {0}", CTX_API_CFS, local_path);
  HeaderMap headers = get_common_headers();
  // The content type is guessed from the cloud path, not from the local file name.
  headers["Content-Type"] = guess_mime_type(cfs_path);
  headers["Accept"] = "application/json";
  const std::string url = get_url(URL_UPLOAD_DOWNLOAD, cfs_path);
  CookieMap cookies = this->cookies();
  log::info("post_file url: {0} and cookies {1}", CTX_API_CFS, url, cookie_names(cookies));

  // The stream is opened before any request is made; the shared_ptr lets the request body read
  // from it while this method keeps its own handle to close it.
  auto file = std::make_shared<std::ifstream>(local_path, std::ios::binary);
  if (!file->is_open()) {
    // errno may be zero when the stream gives no system error, and ENOENT then stands in so the
    // thrown error always carries a nonzero code.
    throw std::filesystem::filesystem_error("cannot open the file to upload", local_path,
                                            std::error_code(errno != 0 ? errno : ENOENT, std::generic_category()));
  }
  std::shared_ptr<Response> response;
  try {
    // A redirect is a failed upload: followed, it would turn into a GET whose 200 says nothing
    // about the file.
    response = _post(url, RequestData(std::shared_ptr<std::istream>(file)),
                     {.headers = &headers, .cookies = std::move(cookies), .allow_redirects = false, .stream = true});
  } catch (...) {
    // The file is closed on both the failing and the successful path before control leaves the
    // method.
    file->close();
    throw;
  }
  file->close();
  log::info("returned post_file: {0}", CTX_API_CFS, response->status_code());
  return response;
}

std::shared_ptr<Response> Vantrel::lock_file(std::string_view cfs_path, std::string_view lock_token,
                                             long long timeout) {
  log::info("lock_file at cfs_path: {0}", CTX_API_CFS, cfs_path);
  nlohmann::ordered_json body;
  body["action"] = "lock";
  body["lock_timeout"] = timeout;
  body["lock_token"] = lock_token;
  // Lock and unlock requests never follow redirects.
  return _post_json(URL_LOCK_UNLOCK, cfs_path, body, /*allow_redirects=*/false);
}

std::shared_ptr<Response> Vantrel::unlock_file(std::string_view cfs_path, std::string_view lock_token) {
  log::info("unlock_file at cfs_path: {0}", CTX_API_CFS, cfs_path);
  nlohmann::ordered_json body;
  body["action"] = "unlock";
  // An unlock sends the fixed LOCK_TIMEOUT value, whatever timeout the lock was taken with.
  body["lock_timeout"] = LOCK_TIMEOUT;
  body["lock_token"] = lock_token;
  return _post_json(URL_LOCK_UNLOCK, cfs_path, body, /*allow_redirects=*/false);
}

std::shared_ptr<Response> Vantrel::get_file_metadata(std::string_view cfs_path) {
  log::info("file metadata at cfs_path: {0}", CTX_API_CFS, cfs_path);
  nlohmann::ordered_json body;
  body["_method"] = "GET";
  body["path"] = cfs_path;  // the path itself, not percent-encoded
  // The metadata call is a POST whose body names the GET method; no cfs_path is passed, so the URL
  // gets no path and the path travels only in the JSON.
  return _post_json(URL_FILE_METADATA, {}, body);
}

std::shared_ptr<Response> Vantrel::_post_json(std::string_view tmpl, std::string_view cfs_path,
                                              const nlohmann::ordered_json& body, bool allow_redirects) {
  HeaderMap headers = get_common_headers();
  headers["Content-Type"] = "application/json";
  headers["Accept"] = "application/json";
  // The cookies are copied under their lock at the moment this request is built.
  return _post(get_url(tmpl, cfs_path), RequestData(body),
               {.headers = &headers, .cookies = cookies(), .allow_redirects = allow_redirects});
}

void Vantrel::post_device_tracking_info() {
  // Without a uuid no request is sent; the failure is only logged.
  if (!uuid_) {
    log::error("uuid not found for user: {0} cfs: {1}", CTX_API_CFS, user_, cfs_url_);
    return;
  }
  log::info("post_device_tracking_info: {0}", CTX_API_CFS, *uuid_);
  try {
    const HostInfo host = get_host_info();
    nlohmann::ordered_json body;
    body["deviceType"] = CLIENT_SHORT_NAME;
    body["clientType"] = host.product;
    body["clientVersion"] = get_version_display();
    body["clientOs"] = host.client_os;
    body["description"] = host.host_name;
    log::info("Tracking: {0}", CTX_API_CFS, to_json_text(body));
    HeaderMap headers = get_common_headers();
    headers["Content-Type"] = "application/json";
    // The answer body is capped at MAX_SMALL_ANSWER_BYTES, and both a non-200 status and any
    // thrown exception are only logged, so this method never throws a std::exception to its
    // caller.
    auto response = _post(get_url(URL_DEVICE_TRACKING), RequestData(body),
                          {.headers = &headers, .max_body_bytes = MAX_SMALL_ANSWER_BYTES});
    if (response->status_code() != 200) {
      log::warn("Cannot post device tracking info: {}", CTX_API_CFS, response->status_code());
    }
  } catch (const std::exception& e) {
    log::warn("Cannot post device tracking info: {}", CTX_API_CFS, e.what());
  }
}

bool Vantrel::is_online() {
  // The probe sends no common headers and no token (use_auth is false), and asks for the
  // connection to be closed after the answer.
  HeaderMap headers;
  headers["Connection"] = "close";
  headers["Accept-Encoding"] = "*";
  int status = 0;
  std::string content;
  try {
    auto response = _get(get_url(URL_ONLINE_CHECK),
                         {.headers = &headers, .timeout = ONLINE_CHECK_TIMEOUT, .use_auth = false, .skip_logs = true});
    status = response->status_code();
    content = std::string(trim(response->content()));
  } catch (const RequestException& ex) {
    log::info("Failed ping: {ex}", CTX_API_CFS, log::kw("ex", ex.what()));
    return false;
  } catch (const std::exception& ex) {
    log::exception("Cannot ping: {ex}", CTX_API_CFS, log::kw("ex", ex.what()));
    return true;
  }
  // The body is trimmed before it is compared, and the log shows at most its first 50 bytes,
  // escaped.
  if (status != 200 || content != ONLINE_CHECK_CONTENT) {
    log::warn("Unexpected ping status code or content(first 50 bytes): {status_code} {content}", CTX_API_CFS,
              log::kw("status_code", status), log::kw("content", escape_bytes(content.substr(0, 50))));
    return false;
  }
  return true;
}

std::optional<nlohmann::ordered_json> Vantrel::get_server_settings() {
  HeaderMap headers = get_common_headers();
  headers[std::string(HEADER_CLIENT_REVISION)] = get_client_revision();
  headers["Accept"] = "application/json";
  headers["Connection"] = "close";  // keeps the place of "Keep-Alive"
  std::shared_ptr<Response> response;
  try {
    response = _get(get_url(URL_SERVER_SETTINGS),
                    {.headers = &headers, .timeout = ONLINE_CHECK_TIMEOUT, .max_body_bytes = MAX_SMALL_ANSWER_BYTES});
  } catch (const RequestException& ex) {
    log::info("Failed while getting server settings: {ex}", CTX_API_CFS, log::kw("ex", ex.what()));
    return std::nullopt;
  } catch (const std::exception& ex) {
    log::exception("Cannot get server settings: {ex}", CTX_API_CFS, log::kw("ex", ex.what()));
    return std::nullopt;
  }
  if (response->status_code() != 200) {
    log::warn("Cannot get server settings: {status_code}", CTX_API_CFS,
              log::kw("status_code", response->status_code()));
    return std::nullopt;
  }
  nlohmann::ordered_json doc = response->json();
  if (!doc.is_object() || !doc.contains(std::string(JSON_SETTINGS))) {
    // A 200 whose body is not a JSON object, or has no settings member, is treated as a protocol
    // error and thrown to the caller rather than turned into nullopt.
    throw std::out_of_range("the settings answer has no \"settings\" member");
  }
  return doc[std::string(JSON_SETTINGS)];
}

void Vantrel::set_response_observer_for_tests(ResponseObserver observer) {
  std::lock_guard lock(observer_mutex_);
  observer_ = std::move(observer);
}

std::shared_ptr<Response> Vantrel::_get(const std::string& url, RequestOptions options) {
  // Every GET and POST of this class goes through _get or _post, so the test observer sees every
  // response.
  auto response = http_client_.get(url, std::move(options));
  _observe(*response);
  return response;
}

std::shared_ptr<Response> Vantrel::_post(const std::string& url, RequestData data, RequestOptions options) {
  auto response = http_client_.post(url, std::move(data), std::move(options));
  _observe(*response);
  return response;
}

void Vantrel::_observe(const Response& response) {
  // The observer is copied under the lock and called after the lock is released, so an observer
  // that is slow, or that calls set_response_observer_for_tests itself, neither blocks other
  // requests nor deadlocks on the non-recursive mutex.
  ResponseObserver observer;
  {
    std::lock_guard lock(observer_mutex_);
    observer = observer_;
  }
  if (observer) observer(response);
}

}  // namespace quildo

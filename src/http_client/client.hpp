// SPDX-License-Identifier: Apache-2.0
// HTTPClient: the one way Quildo makes an outgoing HTTP(S) request, over libcurl's easy interface.
//
// Every call gets a fresh easy handle, a fresh "X-Vantrel-Request-Id" (also written into the
// caller's header map), the optional authorisation header, a fixed set of TLS, TCP, proxy,
// redirect and time-out options, and returns a Response for EVERY HTTP status: callers read
// status_code() and decide. Only transport failures raise, as the RequestException types of
// exceptions.hpp, after the response has been finalised (a download is always renamed to its
// final name, also on failure).
//
// Peer and host verification are always on, against libcurl's default trust store.
//
// An HTTPClient keeps only its defaults, so one instance may serve many threads at once. A
// Response belongs to the caller and is not safe for concurrent use; errors share it through
// shared_ptr so that it may outlive the call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http_client/auth.hpp"
#include "http_client/case_insensitive_dict.hpp"
#include "http_client/constants.hpp"

namespace quildo {

class CurlAdapter;
class BodySink;
class HeaderCallback;

using CookieMap = nlohmann::ordered_map<std::string, std::string>;

// A POST body: a map (sent as JSON text, see json_writer.hpp), a text (sent unchanged) or a
// readable, seekable stream (sent start to end with its size announced up front).
using RequestData = std::variant<std::monostate, nlohmann::ordered_json, std::string, std::shared_ptr<std::istream>>;

// Options of one call. Designated initialisers read well: client.get(url, {.headers = &h}).
struct RequestOptions {
  // The caller's request headers; the client sets "X-Vantrel-Request-Id" in this very map.
  HeaderMap* headers = nullptr;
  // Cookies; see the cookie note in client.cpp.
  std::optional<CookieMap> cookies{};
  // Connect time-out in seconds; 0 (or less) means CONNECTION_TIMEOUT.
  long timeout = 0;
  bool use_auth = true;
  // Authorisation of this call; the client's default when null.
  std::shared_ptr<const OAuth2> auth{};
  // Follow redirects; the client's default when absent.
  std::optional<bool> allow_redirects{};
  // Leave the body unread in the sink after the call (read it with content(), json() or
  // iter_content()).
  bool stream = false;
  // GET only: write the body to this file (through "<path>.downloading").
  std::optional<std::filesystem::path> download_to_path{};
  // Suppress the error log line of a failed transfer.
  bool skip_logs = false;
  // The most bytes of (decoded) body this call takes: a longer body, or a longer announced
  // Content-Length, stops the transfer with HTTPClientError. Unbounded when absent.
  std::optional<std::uint64_t> max_body_bytes{};
};

// An outgoing HTTP proxy.
struct ProxyOptions {
  std::string host;
  long port = 0;
  bool operator==(const ProxyOptions&) const = default;
};

// Transport settings of a client. Start-up fills `proxy` from the configuration; tests trust the
// development CA through `ca_file` and shorten the stall time-out.
struct TransportOptions {
  // A CA bundle to verify peers against instead of the default trust store (tests only).
  std::optional<std::filesystem::path> ca_file{};
  // Every request goes through this proxy; straight to the server when absent.
  std::optional<ProxyOptions> proxy{};
  // A transfer fails once it moves less than `low_speed_limit` bytes per second for
  // `low_speed_time` seconds.
  long low_speed_limit = LOW_SPEED_LIMIT;
  long low_speed_time = REQUEST_TIMEOUT_READ;
  // When set, a flag that another thread raises to stop the transfers under way (a process that
  // ends must not wait for a peer that never answers): each fails within about a second with an
  // HTTPClientError ("aborted by callback"). The flag is shared with its owner.
  std::shared_ptr<const std::atomic<bool>> abort{};
};

// What was asked. Fields are set at construction; the authorisation step adds to the headers
// (the request's own copy: "Authorization" never reaches the caller's map).
class Request {
 public:
  Request(std::string_view http_method, std::string url, RequestData data, HeaderMap headers,
          std::optional<std::string> cookies, long timeout, bool use_auth, bool stream,
          std::shared_ptr<CurlAdapter> adapter);
  const std::string& http_method() const { return http_method_; }
  const std::string& url() const { return url_; }
  const RequestData& data() const { return data_; }
  const HeaderMap& headers() const { return headers_; }
  // Cookies as one text: "name=value" entries joined by "; ".
  const std::optional<std::string>& cookies() const { return cookies_; }
  long timeout() const { return timeout_; }
  bool use_auth() const { return use_auth_; }
  bool stream() const { return stream_; }

 private:
  friend class CurlAdapter;
  std::string http_method_;
  std::string url_;
  RequestData data_;
  HeaderMap headers_;
  std::optional<std::string> cookies_;
  long timeout_;
  bool use_auth_;
  bool stream_;
  std::shared_ptr<CurlAdapter> adapter_;
};

// What came back. The body sits in a sink: memory up to 1 MiB, an anonymous temporary file
// beyond, or the download file.
class Response : public std::enable_shared_from_this<Response> {
 public:
  Response(std::shared_ptr<const Request> request, std::optional<std::filesystem::path> download_to_path,
           std::shared_ptr<CurlAdapter> adapter);
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  const std::shared_ptr<const Request>& request() const { return request_; }
  const std::optional<std::filesystem::path>& download_to_path() const { return download_to_path_; }
  bool stream() const { return stream_; }
  // Status of the last response of a redirect chain; 0 when none arrived.
  int status_code() const { return status_code_; }
  // Response headers of every response of the chain, later lines replacing earlier ones.
  const CaseInsensitiveDict& headers() const;
  // The whole body, read once and cached ("" for an empty body). Throws std::logic_error for a
  // download response (its body is in the file) or when iter_content() already consumed it.
  const std::string& content();
  // Reads the body from its start in chunks of up to `chunk_size` bytes, then closes the sink.
  // Meant to be consumed once.
  void iter_content(const std::function<void(std::string_view chunk)>& on_chunk,
                    std::size_t chunk_size = ITER_CHUNK_SIZE);
  // The body parsed as JSON; HTTPClientError("Response is not JSON serializable") otherwise.
  // The body as JSON. HTTPClientError when it is not JSON or nests arrays and objects deeper than
  // MAX_JSON_DEPTH (a tree that deep would overflow the stack when copied or freed).
  nlohmann::ordered_json json();
  // Whether the body moved to a temporary file because it grew beyond MEGABYTE.
  bool body_on_disk() const;

 private:
  friend class CurlAdapter;
  friend class HTTPClient;
  BodySink& _sink();  // created on first use
  void _finalize();   // closes/renames a download, reads the body unless streaming

  std::shared_ptr<const Request> request_;
  std::optional<std::filesystem::path> download_to_path_;
  std::shared_ptr<CurlAdapter> adapter_;
  bool stream_;
  int status_code_ = 0;
  std::unique_ptr<HeaderCallback> header_callback_;
  std::unique_ptr<BodySink> sink_;
  std::optional<std::string> content_;
  bool consumed_ = false;
};

class HTTPClient {
 public:
  explicit HTTPClient(std::shared_ptr<const OAuth2> auth = nullptr, bool allow_redirects = true,
                      TransportOptions transport = {});

  // A GET. Returns the response for every HTTP status; raises a RequestException type for a
  // transport failure, std::filesystem::filesystem_error when a finished download cannot be
  // renamed.
  std::shared_ptr<Response> get(const std::string& url, RequestOptions options = {}) const;
  // A POST with `data` as body (see RequestData). `download_to_path` is refused
  // (std::invalid_argument).
  std::shared_ptr<Response> post(const std::string& url, RequestData data, RequestOptions options = {}) const;
  std::shared_ptr<Response> post(const std::string& url, const char* text, RequestOptions options = {}) const {
    return post(url, RequestData(std::string(text)), std::move(options));
  }

  const std::shared_ptr<const OAuth2>& auth() const { return auth_; }
  bool allow_redirects() const { return allow_redirects_; }

 private:
  std::shared_ptr<Response> _request(std::string_view method, const std::string& url, RequestData data,
                                     RequestOptions options) const;

  std::shared_ptr<const OAuth2> auth_;
  bool allow_redirects_;
  TransportOptions transport_;
};

}  // namespace quildo

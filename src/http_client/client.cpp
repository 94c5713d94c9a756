// SPDX-License-Identifier: Apache-2.0
#include "http_client/client.hpp"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "const/client_const.hpp"
#include "core/log.hpp"
#include "http_client/adapters.hpp"
#include "http_client/constants.hpp"
#include "http_client/exceptions.hpp"
#include "http_client/json_nesting.hpp"
#include "http_client/utils.hpp"

namespace quildo {

namespace {

// "name=value" entries joined by "; ", in the map's order, nothing escaped.
std::string format_cookies(const CookieMap& cookies) {
  // An empty map gives "". Names and values are joined unescaped, e.g. {a:1, b:2} becomes "a=1;
  // b=2".
  std::string out;
  for (const auto& [name, value] : cookies) {
    if (!out.empty()) out += "; ";
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

}  // namespace

// ---- Request ---------------------------------------------------------------------------------

Request::Request(std::string_view http_method, std::string url, RequestData data, HeaderMap headers,
                 std::optional<std::string> cookies, long timeout, bool use_auth, bool stream,
                 std::shared_ptr<CurlAdapter> adapter)
    : http_method_(http_method),
      url_(std::move(url)),
      data_(std::move(data)),
      headers_(std::move(headers)),
      cookies_(std::move(cookies)),
      timeout_(timeout),
      use_auth_(use_auth),
      stream_(stream),
      adapter_(std::move(adapter)) {}

// ---- Response --------------------------------------------------------------------------------

Response::Response(std::shared_ptr<const Request> request, std::optional<std::filesystem::path> download_to_path,
                   std::shared_ptr<CurlAdapter> adapter)
    : request_(std::move(request)),
      download_to_path_(std::move(download_to_path)),
      adapter_(std::move(adapter)),
      stream_(request_->stream()),
      header_callback_(std::make_unique<HeaderCallback>()) {}

// Defined here rather than in the header because unique_ptr<HeaderCallback> and
// unique_ptr<BodySink> need complete types where they are destroyed.
Response::~Response() = default;

// The header callback fills this map while the transfer runs.
const CaseInsensitiveDict& Response::headers() const { return header_callback_->headers; }

BodySink& Response::_sink() {
  // The sink is created on first use. A download writes to "<path>" plus DOWNLOAD_SUFFIX, which
  // _finalize renames. Any other body goes to a SpooledBuffer that stays in memory up to MEGABYTE
  // bytes.
  if (!sink_) {
    if (download_to_path_) {
      std::filesystem::path downloading = *download_to_path_;
      downloading += DOWNLOAD_SUFFIX;
      sink_ = std::make_unique<DownloadFile>(downloading);
    } else {
      sink_ = std::make_unique<SpooledBuffer>(MEGABYTE);
    }
  }
  return *sink_;
}

bool Response::body_on_disk() const {
  // False when no sink exists yet or when the sink is a download file, since only a SpooledBuffer
  // can roll over.
  const auto* spooled = dynamic_cast<const SpooledBuffer*>(sink_.get());
  return spooled != nullptr && spooled->rolled_over();
}

// Runs after perform and before any transport error is raised. A download is closed and renamed. A
// non-streaming body is read into content_ now, so its sink is closed before the caller gets the
// response.
void Response::_finalize() {
  if (download_to_path_) {
    // The file carries its final name when the call ends, whatever happened to the transfer:
    // the caller finds the body (or the server's error body) at download_to_path.
    auto& file = static_cast<DownloadFile&>(_sink());
    std::exception_ptr close_error;
    try {
      file.close();
    } catch (...) {
      close_error = std::current_exception();
    }
    // The rename runs even when close threw; a failing rename throws
    // std::filesystem::filesystem_error. Only after a successful rename is the close error
    // rethrown.
    std::filesystem::rename(file.path(), *download_to_path_);
    if (close_error) std::rethrow_exception(close_error);
  } else if (!stream_) {
    content();
  }
}

const std::string& Response::content() {
  // A cached body is returned on every later call, so content() may be called repeatedly.
  if (content_) return *content_;
  if (download_to_path_) {
    throw std::logic_error("a download response has no content: its body is in " + download_to_path_->string());
  }
  // Set by iter_content, which streams the body without caching it.
  if (consumed_) throw std::logic_error("the response body was already consumed");
  BodySink& sink = _sink();
  std::string body;
  // The sink was just written by the transfer, so it must be rewound to read from the first byte.
  sink.rewind();
  char buffer[ITER_CHUNK_SIZE];
  while (std::size_t n = sink.read(buffer, sizeof buffer)) body.append(buffer, n);
  // Closing releases the buffer or temporary file; the cached string is the only copy from here
  // on.
  sink.close();
  consumed_ = true;
  content_ = std::move(body);
  return *content_;
}

// A cached body is served from memory without consuming anything. For example, 10 bytes with
// chunk_size 4 give chunks of 4, 4 and 2 bytes.
void Response::iter_content(const std::function<void(std::string_view chunk)>& on_chunk, std::size_t chunk_size) {
  if (chunk_size == 0) throw std::invalid_argument("chunk_size must be positive");
  if (content_) {
    for (std::size_t pos = 0; pos < content_->size(); pos += chunk_size) {
      on_chunk(std::string_view(*content_).substr(pos, chunk_size));
    }
    return;
  }
  if (download_to_path_) {
    throw std::logic_error("a download response has no content: its body is in " + download_to_path_->string());
  }
  if (consumed_) throw std::logic_error("the response body was already consumed");
  BodySink& sink = _sink();
  // Marked consumed before reading, so a callback that throws still leaves the body unreadable
  // afterwards.
  consumed_ = true;
  sink.rewind();
  std::string buffer(chunk_size, '\0');
  try {
    while (std::size_t n = sink.read(buffer.data(), chunk_size)) on_chunk(std::string_view(buffer.data(), n));
  } catch (...) {
    // Closes the sink before rethrowing the callback's exception, so the buffer or temporary file
    // is not kept.
    sink.close();
    throw;
  }
  sink.close();
}

nlohmann::ordered_json Response::json() {
  const std::string& body = content();
  // The depth is checked on the raw text before parsing. A too-deep body is refused without
  // building its tree.
  if (json_nesting(body) > MAX_JSON_DEPTH) {
    throw HTTPClientError("Response is nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels", request_,
                          shared_from_this());
  }
  try {
    return nlohmann::ordered_json::parse(body);
  } catch (const nlohmann::json::parse_error&) {
    throw HTTPClientError("Response is not JSON serializable", request_, shared_from_this());
  }
}

// ---- HTTPClient ------------------------------------------------------------------------------

HTTPClient::HTTPClient(std::shared_ptr<const OAuth2> auth, bool allow_redirects, TransportOptions transport)
    : auth_(std::move(auth)), allow_redirects_(allow_redirects), transport_(std::move(transport)) {}

std::shared_ptr<Response> HTTPClient::get(const std::string& url, RequestOptions options) const {
  return _request(HTTPMethods::GET, url, std::monostate{}, std::move(options));
}

std::shared_ptr<Response> HTTPClient::post(const std::string& url, RequestData data, RequestOptions options) const {
  // Refused before any handle or request id is made.
  if (options.download_to_path) throw std::invalid_argument("only GET requests can download to a file");
  return _request(HTTPMethods::POST, url, std::move(data), std::move(options));
}

std::shared_ptr<Response> HTTPClient::_request(std::string_view method, const std::string& url, RequestData data,
                                               RequestOptions options) const {
  // The call's own auth and redirect setting override the client's. Each call gets its own
  // CurlAdapter, so no transfer state is shared between calls.
  std::shared_ptr<const OAuth2> auth = options.auth ? options.auth : auth_;
  bool allow_redirects = options.allow_redirects.value_or(allow_redirects_);
  auto adapter = std::make_shared<CurlAdapter>(auth, allow_redirects, transport_);
  adapter->set_max_body_bytes(options.max_body_bytes);

  std::string req_id = make_request_id();
  HeaderMap no_headers;
  // Without caller headers a local map is used; otherwise the request id is written into the
  // caller's own map.
  HeaderMap& headers = options.headers != nullptr ? *options.headers : no_headers;
  headers[std::string(REQUEST_ID_HEADER)] = req_id;
  log::info("Requesting: {method} {url}, ID: {req_id}", CTX_HTTP_CLIENT, log::kw("method", method), log::kw("url", url),
            log::kw("req_id", req_id));

  std::optional<std::string> cookies;
  if (options.cookies) cookies = format_cookies(*options.cookies);
  // Request takes its own copy of the headers, so authorisation added later does not reach the
  // caller's map.
  auto request = std::make_shared<Request>(method, url, std::move(data), headers, std::move(cookies), options.timeout,
                                           options.use_auth, options.stream, adapter);
  std::optional<std::filesystem::path> download;
  // Only a GET may download.
  if (method == HTTPMethods::GET) download = options.download_to_path;
  auto response = std::make_shared<Response>(request, std::move(download), adapter);

  // The status code is taken and the response finalised even when the transfer failed, so a
  // download is renamed before any error is raised.
  CURLcode code = adapter->perform(*request, *response);
  response->status_code_ = adapter->response_code();
  response->_finalize();

  if (code != CURLE_OK) {
    ErrorClass cls = get_error_class(static_cast<int>(code));
    if (!options.skip_logs) {
      // Appended piece by piece: GCC 12 at -O3 misreads "literal" + std::string&& as an
      // overlapping copy (-Wrestrict).
      std::string error = "(";
      error += std::to_string(static_cast<int>(code));
      error += ", ";
      error += log::quote(adapter->message());
      error += ')';
      log::error("Error occurred while processing a request. Url: {url}. Original error {error}", CTX_HTTP_CLIENT,
                 log::kw("url", url), log::kw("error", error));
    }
    // raise_error gets the request and the finalised response, which the error can keep alive
    // through shared_ptr.
    raise_error(cls, adapter->message(), request, response);
  }

  int status = response->status_code();
  // Only 400 and 5xx statuses are logged: a 404 is returned silently, while a 502 logs a warning
  // with the request id the server echoed.
  if (status == 400 || status >= 500) {
    std::optional<std::string> echo = response->headers().find(REQUEST_ID_HEADER);
    if (echo) {
      log::warn("Request failed ({}, request_id = {})", CTX_HTTP_CLIENT, status, *echo);
    } else {
      // nullptr fills the request id slot when the server echoed no request id header.
      log::warn("Request failed ({}, request_id = {})", CTX_HTTP_CLIENT, status, nullptr);
    }
  }
  // Returned for every HTTP status; the caller reads status_code() and decides what to do.
  return response;
}

}  // namespace quildo

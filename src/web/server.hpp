// SPDX-License-Identifier: Apache-2.0
// WebServer: the local HTTPS (or plain HTTP) service over Boost.Beast and Asio with OpenSSL.
//
// One event thread ("HTTPS") accepts connections, runs every TLS handshake and reads and writes
// every request; tools and handlers run on a small fixed pool of request threads
// ("HTTPS_REQ_<n>"), so a slow handler never holds up reading or writing on other connections.
// Every request is bounded before it reaches any tool: the head in bytes, lines and time, the body
// in bytes and time (see server.cpp for the limits and their reasons); requests of one connection
// are answered in order, each answer leaving in one write.
//
// A request passes these steps on a request thread:
//   1. on_resolve tools (the target is known, the body is not read yet), by ascending priority;
//   2. the endpoint lookup (404 for an unknown path) and the method check (405 for any method
//      token outside the endpoint's list; OPTIONS is always accepted). A request refused here is
//      refused before its body is read;
//   3. decoding of a JSON body for endpoints with json_in (415 for another content type, 400 for
//      text that is not JSON);
//   4. before_handler tools, by ascending priority;
//   5. the endpoint's handler (an OPTIONS request that no tool answered gets 204 with "Allow"
//      and never reaches a handler);
//   6. before_finalize tools, by ascending priority, on every response, error answers included,
//      the server's own refusals (431, 413, 415, 400 for a malformed request) among them.
// A tool or handler ends the request early with Exchange::finish() (steps 1-5), or throws
// HttpStatusError(status), which answers that status. Every status of 400 or more carries the
// default error body of get_error_page() with "application/json"; any other exception becomes 500
// and its traceback goes to error.log. One access-log line is written per answer.
//
// Tools and endpoints are registered before start() and fixed from then on. start() and stop()
// come from one controlling thread (the bus); stop() may also come from a request thread (the
// terminate endpoint), in which case it does not wait for that thread's own answer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/supervisor.hpp"
#include "web/http_message.hpp"

namespace quildo {

// The server could not start: the address is taken, or the certificate or key is unusable.
class ServerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Ends the current request with `status`; the message goes to error.log only, never to the body.
class HttpStatusError : public std::runtime_error {
 public:
  explicit HttpStatusError(int status, const std::string& message = {});
  int status() const { return status_; }

 private:
  int status_;
};

enum class ToolPoint {
  on_resolve,       // target resolved, before the body is read and before the method check
  before_handler,   // body read and decoded, right before the endpoint's handler
  before_finalize,  // just before the status line and headers are written, for every response
};

class Exchange;
using Tool = std::function<void(Exchange&)>;
using Handler = std::function<void(Exchange&)>;

// A request tool: `tool` runs at `point`; lower priorities run first, equal priorities in
// registration order (tools for every request before an endpoint's own).
struct ToolSpec {
  std::string name;
  ToolPoint point = ToolPoint::before_handler;
  int priority = 50;
  Tool tool;
};

// The largest request body an endpoint takes unless it says otherwise. An edit request with its
// cookies is a few KiB; 64 KiB leaves room for a large cookie jar and keeps what a body costs, its
// text and its decoded tree, small.
inline constexpr std::uint64_t DEFAULT_MAX_BODY_BYTES = 64 * 1024;

// One endpoint: an exact path, the methods it answers (OPTIONS is implied) and its handler.
struct Endpoint {
  Endpoint() = default;
  Endpoint(std::string path_, std::vector<std::string> methods_, Handler handler_, bool json_in_ = false,
           std::vector<ToolSpec> tools_ = {})
      : path(std::move(path_)),
        methods(std::move(methods_)),
        handler(std::move(handler_)),
        json_in(json_in_),
        tools(std::move(tools_)) {}

  std::string path;
  std::vector<std::string> methods;
  Handler handler;
  bool json_in = false;         // decode a JSON request body into Exchange::json()
  std::vector<ToolSpec> tools;  // tools switched on for this endpoint only
  // A body announced or sent past this is refused 413 before it is read.
  std::uint64_t max_body_bytes = DEFAULT_MAX_BODY_BYTES;
  // The handler answers at once from memory (the version): its requests go to threads that slow
  // handlers never hold, so it is answered while every request thread waits on the cloud.
  bool quick = false;
};

// Settings of the local web service.
struct ServerConfig {
  std::string host;
  int port = 0;  // 0 picks a free port (tests)
  // TLS is on when both are given; the certificate file may hold the chain after the leaf.
  std::optional<std::filesystem::path> cert_path;
  std::optional<std::filesystem::path> key_path;
  std::optional<std::filesystem::path> chain_path;  // extra chain certificates, rarely used
  // Host names (lower case) under which requests may address the service, with or without the
  // port; any other Host is refused. Empty: any host (tests that bind a free port).
  std::vector<std::string> host_names;
  bool ssl() const { return cert_path.has_value() && key_path.has_value(); }
};

// 127.0.0.1:9404, addressed as the local host name, "localhost" or "127.0.0.1"; the TLS entries
// only when both `cert_path` and `key_path` are given.
ServerConfig get_server_config(const std::optional<std::filesystem::path>& cert_path = std::nullopt,
                               const std::optional<std::filesystem::path>& key_path = std::nullopt,
                               const std::optional<std::filesystem::path>& chain_path = std::nullopt);

// One request and its answer, handed to tools and handlers on the request's thread.
class Exchange {
 public:
  Exchange(const WebRequest& request, WebResponse& response, const Endpoint* endpoint);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  const WebRequest& request() const { return request_; }
  WebResponse& response() { return response_; }
  const Endpoint* endpoint() const { return endpoint_; }  // null for an unknown path

  const std::string& method() const;
  const std::string& path() const;  // decoded path without the query
  std::optional<std::string> header(const std::string& name) const;
  // First value of a parameter from the query string or a form-encoded body.
  std::optional<std::string> param(const std::string& name) const;

  // The decoded JSON body (endpoints with json_in); a tool may replace it.
  const std::optional<nlohmann::ordered_json>& json() const { return json_; }
  void set_json(std::optional<nlohmann::ordered_json> body) { json_ = std::move(body); }

  // Answers `body` as JSON text with "application/json".
  void answer_json(const nlohmann::ordered_json& body, int status = 200);
  // Answers a redirect to `url`.
  void redirect(const std::string& url, int status = 302);
  // Marks the request as answered: no later on_resolve/before_handler tool and no handler runs.
  void finish() { finished_ = true; }
  bool finished() const { return finished_; }

 private:
  const WebRequest& request_;
  WebResponse& response_;
  const Endpoint* endpoint_;
  std::optional<nlohmann::ordered_json> json_;
  bool finished_ = false;
};

class WebServer : public Listener {
 public:
  explicit WebServer(ServerConfig config);
  // Stops the server and waits for answers in progress (unless called on a request thread).
  ~WebServer() override;
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Registration, before start(). add_endpoint throws std::invalid_argument on a duplicate path.
  void add_tool(ToolSpec tool);
  void add_endpoint(Endpoint endpoint);

  // Binds the address and starts accepting on the thread "HTTPS"; returns once bound. Throws
  // ServerError when the address cannot be bound or the TLS material cannot be loaded.
  void start() override;
  // Stops accepting connections and closes every connection that waits for a request; answers in
  // progress are still written, and within 1.5 s every connection is closed whatever its peer
  // does. Waits for the server's threads unless called from one of them. Idempotent.
  void stop() override;

  int port() const;  // the bound port after start(), otherwise 0
  bool ssl() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The HTTP component and its version, for the start-up banner ("Boost.Beast/322 (Boost 1.74)").
std::string server_component_version();

// Blocks until every started WebServer has stopped and written its last answer. The process
// calls it after the bus has exited, so that the answer of /quildo/terminate reaches its caller.
void wait_for_web_servers();

}  // namespace quildo

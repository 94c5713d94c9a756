#include "web/server.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "const/client_const.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/thread_name.hpp"
#include "web/response.hpp"

namespace quildo {

namespace {

constexpr std::size_t TOOL_POINT_COUNT = 3;
// Deeper JSON bodies are refused: nothing Quildo accepts nests more than a few levels, and
// unbounded nesting would only invite deep recursion further on.
constexpr int MAX_JSON_DEPTH = 64;

std::size_t point_index(ToolPoint point) { return static_cast<std::size_t>(point); }

using ToolChain = std::vector<const ToolSpec*>;

// The endpoint of a path and the tools that run for it, in order, at each point.
struct Route {
  const Endpoint* endpoint = nullptr;
  std::array<ToolChain, TOOL_POINT_COUNT> chains;
};

// Methods that the HTTP component dispatches to handlers (HEAD goes with GET).
bool is_dispatched_method(const std::string& method) {
  static const std::array<std::string_view, 7> methods = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  return std::find(methods.begin(), methods.end(), method) != methods.end();
}

// "application/json; charset=utf-8" -> "application/json".
std::string media_type(std::string_view content_type) {
  const std::size_t semi = content_type.find(';');
  std::string_view type = content_type.substr(0, semi);
  while (!type.empty() && std::isspace(static_cast<unsigned char>(type.front()))) type.remove_prefix(1);
  while (!type.empty() && std::isspace(static_cast<unsigned char>(type.back()))) type.remove_suffix(1);
  return ascii_lower(type);
}

// Turns a response into an error answer; the default error body is put in place by the error
// handler just before the response is written. Headers that tools set stay.
void set_error_status(httplib::Response& res, int status) {
  res.status = status;
  res.body.clear();
  res.location.clear();
  res.headers.erase("Content-Type");
  res.headers.erase("Content-Length");
  res.headers.erase("Location");
}

// 127.0.0.1 - - [15/Dec/2026:10:53:23] "GET /quildo/version?x=1 HTTP/1.1" 200 98 "-" "curl/7.88.1"
std::string access_line(const httplib::Request& req, const httplib::Response& res) {
  auto header_or_dash = [&](const char* name) {
    return req.has_header(name) ? escape_bytes(req.get_header_value(name)) : std::string("-");
  };
  std::string line = req.remote_addr.empty() ? "-" : req.remote_addr;
  line += " - - [" + log::timestamp() + "] \"";
  if (req.method.empty()) {
    line += "-";
  } else {
    line += escape_bytes(req.method) + " " + escape_bytes(req.target) + " " + escape_bytes(req.version);
  }
  line += "\" " + std::to_string(res.status) + " ";
  line += (req.method == "HEAD" || res.body.empty()) ? std::string("-") : std::to_string(res.body.size());
  line += " \"" + header_or_dash("Referer") + "\" \"" + header_or_dash("User-Agent") + "\"";
  return line;
}

// Text of the last OpenSSL errors of this thread.
std::string openssl_errors() {
  std::string out;
  while (unsigned long code = ERR_get_error()) {
    std::array<char, 256> buf{};
    ERR_error_string_n(code, buf.data(), buf.size());
    if (!out.empty()) out += "; ";
    out += buf.data();
  }
  return out.empty() ? std::string("unknown TLS error") : out;
}

// Servers whose listening thread still runs, for wait_for_web_servers().
std::mutex active_servers_mutex;
std::condition_variable active_servers_cv;
int active_servers = 0;  // guarded by active_servers_mutex

// The server whose request thread this is (null on every other thread).
thread_local const void* tl_worker_of = nullptr;

// The request worker pool: a fixed number of named threads taking connections from a queue.
class RequestThreadPool final : public httplib::TaskQueue {
 public:
  RequestThreadPool(std::size_t count, const void* owner) {
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      threads_.emplace_back([this, owner, i] {
        name_this_thread("HTTPS_REQ_" + std::to_string(i + 1));
        tl_worker_of = owner;
        run();
      });
    }
  }
  ~RequestThreadPool() override = default;

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lock(jobs_mutex_);
      jobs_.push_back(std::move(fn));
    }
    jobs_cv_.notify_one();
  }

  // Lets the queued connections finish, then joins every thread.
  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(jobs_mutex_);
      shutdown_ = true;
    }
    jobs_cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> lock(jobs_mutex_);
        jobs_cv_.wait(lock, [this] { return shutdown_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // shut down and drained
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      try {
        fn();
      } catch (...) {
        log::exception("Unexpected error on a request thread", CTX_CLIENT);
      }
    }
  }

  std::mutex jobs_mutex_;
  std::condition_variable jobs_cv_;
  std::list<std::function<void()>> jobs_;  // guarded by jobs_mutex_
  bool shutdown_ = false;                  // guarded by jobs_mutex_
  std::vector<std::thread> threads_;
};

// State of the request being processed on this thread, from the target's resolution to the
// access-log line.
struct RequestState {
  const httplib::Request* request = nullptr;
  const httplib::Response* response = nullptr;
  const Route* route = nullptr;
  std::unique_ptr<Exchange> exchange;
  bool done = false;  // answered before the handler: by a tool, an error or the method check
};
thread_local RequestState tl_state;

}  // namespace

// ---- errors and settings -------------------------------------------------------------------

HttpError::HttpError(int status, const std::string& message)
    : std::runtime_error(message.empty() ? "HTTP " + std::to_string(status) : message),
      status_(status >= 100 && status <= 599 ? status : 500) {}

ServerConfig get_server_config(const std::optional<std::filesystem::path>& cert_path,
                               const std::optional<std::filesystem::path>& key_path,
                               const std::optional<std::filesystem::path>& chain_path) {
  ServerConfig config;
  config.host = std::string(HOST);
  config.port = PORT;
  if (cert_path && key_path) {
    config.cert_path = cert_path;
    config.key_path = key_path;
    config.chain_path = chain_path;
  }
  return config;
}

// ---- Exchange ------------------------------------------------------------------------------

Exchange::Exchange(const httplib::Request& request, httplib::Response& response, const Endpoint* endpoint)
    : request_(request), response_(response), endpoint_(endpoint) {}

const std::string& Exchange::method() const { return request_.method; }
const std::string& Exchange::path() const { return request_.path; }

std::optional<std::string> Exchange::header(const std::string& name) const {
  if (!request_.has_header(name)) return std::nullopt;
  return request_.get_header_value(name);
}

std::optional<std::string> Exchange::param(const std::string& name) const {
  if (request_.has_param(name)) return request_.get_param_value(name);
  if (request_.has_file(name)) return request_.get_file_value(name).content;
  return std::nullopt;
}

void Exchange::answer_json(const nlohmann::ordered_json& body, int status) {
  response_.set_content(to_json_text(body), std::string(JSON_CONTENT_TYPE));
  response_.status = status;
}

void Exchange::redirect(const std::string& url, int status) {
  if (url.find_first_of("\r\n") != std::string::npos) {
    throw std::invalid_argument("redirect target holds a line break");
  }
  response_.set_redirect(url, status);
}

// ---- WebServer -----------------------------------------------------------------------------

struct WebServer::Impl {
  explicit Impl(ServerConfig c) : config(std::move(c)) {}

  const ServerConfig config;

  // Registration, before start(); read-only while the server runs.
  std::vector<ToolSpec> tools;
  std::map<std::string, Endpoint, std::less<>> endpoints;
  // Built by start() from the registration.
  std::map<std::string, Route, std::less<>> routes;
  Route unknown_route;  // tools for every request, for paths without an endpoint

  std::mutex control_mutex;
  std::unique_ptr<httplib::Server> server;  // guarded by control_mutex
  std::thread listen_thread;                // guarded by control_mutex
  bool running = false;                     // guarded by control_mutex
  std::atomic<int> bound_port{0};

  void build_routes();
  std::unique_ptr<httplib::Server> make_server();
  void install_callbacks(httplib::Server& svr);

  // Request steps, on request threads.
  httplib::Server::HandlerResponse on_resolve(const httplib::Request& req, httplib::Response& res);
  void on_dispatch(const httplib::Request& req, httplib::Response& res);
  void before_finalize(const httplib::Request& req, httplib::Response& res);
  void on_logged(const httplib::Request& req, const httplib::Response& res);

  static void run_chain(RequestState& state, ToolPoint point);
  template <class F>
  static void guarded(RequestState& state, httplib::Response& res, F&& step);
};

void WebServer::Impl::build_routes() {
  auto chains_for = [this](const Endpoint* endpoint) {
    std::array<ToolChain, TOOL_POINT_COUNT> chains;
    for (const ToolSpec& t : tools) chains[point_index(t.point)].push_back(&t);
    if (endpoint != nullptr) {
      for (const ToolSpec& t : endpoint->tools) chains[point_index(t.point)].push_back(&t);
    }
    for (ToolChain& chain : chains) {
      std::stable_sort(chain.begin(), chain.end(),
                       [](const ToolSpec* a, const ToolSpec* b) { return a->priority < b->priority; });
    }
    return chains;
  };
  routes.clear();
  for (const auto& [path, endpoint] : endpoints) {
    routes.emplace(path, Route{&endpoint, chains_for(&endpoint)});
  }
  unknown_route = Route{nullptr, chains_for(nullptr)};
}

std::unique_ptr<httplib::Server> WebServer::Impl::make_server() {
  if (!config.ssl()) return std::make_unique<httplib::Server>();
  std::string failure;
  auto svr = std::make_unique<httplib::SSLServer>([&](SSL_CTX& ctx) {
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    const std::string cert = config.cert_path->string();
    const std::string key = config.key_path->string();
    if (SSL_CTX_use_certificate_chain_file(&ctx, cert.c_str()) != 1) {
      failure = "cannot load the certificate " + cert + ": " + openssl_errors();
      return false;
    }
    if (SSL_CTX_use_PrivateKey_file(&ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      failure = "cannot load the private key " + key + ": " + openssl_errors();
      return false;
    }
    if (SSL_CTX_check_private_key(&ctx) != 1) {
      failure = "the private key " + key + " does not match the certificate: " + openssl_errors();
      return false;
    }
    if (config.chain_path) {
      const std::string chain = config.chain_path->string();
      std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(chain.c_str(), "r"), &BIO_free);
      if (!bio) {
        failure = "cannot open the certificate chain " + chain + ": " + openssl_errors();
        return false;
      }
      int added = 0;
      while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        if (SSL_CTX_add_extra_chain_cert(&ctx, x) != 1) {  // takes ownership on success
          X509_free(x);
          failure = "cannot use the certificate chain " + chain + ": " + openssl_errors();
          return false;
        }
        ++added;
      }
      ERR_clear_error();  // the end of the file reads as an error
      if (added == 0) {
        failure = "the certificate chain " + chain + " holds no certificate";
        return false;
      }
    }
    return true;
  });
  if (!svr->is_valid()) throw ServerError(failure.empty() ? "cannot set up TLS: " + openssl_errors() : failure);
  return svr;
}

void WebServer::Impl::install_callbacks(httplib::Server& svr) {
  const void* owner = this;
  svr.new_task_queue = [owner] { return new RequestThreadPool(CPPHTTPLIB_THREAD_POOL_COUNT, owner); };
  // Only this process may listen here (no SO_REUSEPORT sharing), and programs started by
  // Quildo must not inherit the listening socket.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    fcntl(sock, F_SETFD, fcntl(sock, F_GETFD) | FD_CLOEXEC);
  });
  svr.set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) { return on_resolve(req, res); });
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) { on_dispatch(req, res); };
  const std::string any = "[\\s\\S]*";
  svr.Get(any, dispatch);
  svr.Post(any, dispatch);
  svr.Put(any, dispatch);
  svr.Patch(any, dispatch);
  svr.Delete(any, dispatch);
  svr.Options(any, dispatch);
  svr.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    res.set_content(get_error_page(), std::string(JSON_CONTENT_TYPE));
    return httplib::Server::HandlerResponse::Handled;
  }));
  svr.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    try {
      std::rethrow_exception(ep);
    } catch (...) {
      log::exception("Unexpected error while answering {} {}", CTX_CLIENT, req.method, req.path);
    }
    set_error_status(res, 500);
  });
  svr.set_post_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) { before_finalize(req, res); });
  svr.set_logger([this](const httplib::Request& req, const httplib::Response& res) { on_logged(req, res); });
}

void WebServer::Impl::run_chain(RequestState& state, ToolPoint point) {
  for (const ToolSpec* tool : state.route->chains[point_index(point)]) {
    if (state.exchange->finished()) break;
    tool->tool(*state.exchange);
  }
  if (state.exchange->finished()) state.done = true;
}

// Runs one step; an HttpError answers its status, any other error 500 with its traceback logged.
template <class F>
void WebServer::Impl::guarded(RequestState& state, httplib::Response& res, F&& step) {
  try {
    step();
  } catch (const HttpError& e) {
    log::debug("Answering {} to {} {}: {}", CTX_CLIENT, e.status(), state.request->method, state.request->path,
               e.what());
    set_error_status(res, e.status());
    state.done = true;
  } catch (...) {
    log::exception("Unexpected error while answering {} {}", CTX_CLIENT, state.request->method, state.request->path);
    set_error_status(res, 500);
    state.done = true;
  }
}

httplib::Server::HandlerResponse WebServer::Impl::on_resolve(const httplib::Request& req, httplib::Response& res) {
  // The Request object is the server's own non-const one. Ranges are never served: a partial
  // JSON answer would only be a broken one.
  auto& mutable_req = const_cast<httplib::Request&>(req);
  mutable_req.ranges.clear();
  // A request without Content-Length and Transfer-Encoding has no body. Without this the HTTP
  // component would wait for the peer to close the connection ("curl -X POST" without data).
  if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
    mutable_req.set_header("Content-Length", "0");
  }

  tl_state = RequestState{};
  RequestState& state = tl_state;
  state.request = &req;
  state.response = &res;
  auto found = routes.find(req.path);
  state.route = found != routes.end() ? &found->second : &unknown_route;
  state.exchange = std::make_unique<Exchange>(req, res, state.route->endpoint);

  guarded(state, res, [&] { run_chain(state, ToolPoint::on_resolve); });
  if (is_dispatched_method(req.method)) {
    // The dispatcher reads the body (keeping the connection usable) and finishes the request.
    return httplib::Server::HandlerResponse::Unhandled;
  }
  if (!state.done) set_error_status(res, state.route->endpoint != nullptr ? 405 : 404);
  return httplib::Server::HandlerResponse::Handled;
}

void WebServer::Impl::on_dispatch(const httplib::Request& req, httplib::Response& res) {
  RequestState& state = tl_state;
  if (state.request != &req || !state.exchange) {
    set_error_status(res, 500);  // the resolve step did not run: never expected
    return;
  }
  if (state.done) return;
  guarded(state, res, [&] {
    const Endpoint* endpoint = state.route->endpoint;
    if (endpoint == nullptr) throw HttpError(404, "no endpoint at this path");
    const bool options = req.method == "OPTIONS";
    if (!options &&
        std::find(endpoint->methods.begin(), endpoint->methods.end(), req.method) == endpoint->methods.end()) {
      throw HttpError(405, "method not allowed here");
    }
    if (endpoint->json_in && !req.body.empty()) {
      if (media_type(req.get_header_value("Content-Type")) != JSON_CONTENT_TYPE) {
        throw HttpError(415, "expected a JSON body");
      }
      auto depth_check = [](int depth, nlohmann::ordered_json::parse_event_t, nlohmann::ordered_json&) {
        if (depth > MAX_JSON_DEPTH) throw HttpError(400, "JSON body nested too deeply");
        return true;
      };
      try {
        state.exchange->set_json(nlohmann::ordered_json::parse(req.body, depth_check));
      } catch (const nlohmann::json::exception& e) {
        throw HttpError(400, std::string("invalid JSON body: ") + e.what());
      }
    }
    run_chain(state, ToolPoint::before_handler);
    if (state.done) return;
    if (options) {
      // No tool answered the preflight: tell what the endpoint accepts, run no handler.
      std::string allow;
      for (const std::string& m : endpoint->methods) allow += m + ", ";
      res.set_header("Allow", allow + "OPTIONS");
      res.status = 204;
      return;
    }
    endpoint->handler(*state.exchange);
  });
}

void WebServer::Impl::before_finalize(const httplib::Request& req, httplib::Response& res) {
  RequestState& state = tl_state;
  std::unique_ptr<Exchange> own;  // for requests refused before their target was resolved
  Exchange* exchange = nullptr;
  const Route* route = &unknown_route;
  if (state.request == &req && state.response == &res && state.exchange) {
    exchange = state.exchange.get();
    route = state.route;
  } else {
    own = std::make_unique<Exchange>(req, res, nullptr);
    exchange = own.get();
  }
  for (const ToolSpec* tool : route->chains[point_index(ToolPoint::before_finalize)]) {
    try {
      tool->tool(*exchange);
    } catch (...) {
      // The status line is about to be written; the answer stays as it is.
      log::exception("Request tool {} failed on {} {}", CTX_CLIENT, tool->name, req.method, req.path);
    }
  }
}

void WebServer::Impl::on_logged(const httplib::Request& req, const httplib::Response& res) {
  try {
    log::access(access_line(req, res));
  } catch (...) {
    // A log line is not worth a request thread.
  }
  tl_state = RequestState{};
}

WebServer::WebServer(ServerConfig config) : impl_(std::make_shared<Impl>(std::move(config))) {}

WebServer::~WebServer() {
  try {
    stop();
  } catch (...) {
  }
  std::thread listener;
  {
    std::lock_guard<std::mutex> lock(impl_->control_mutex);
    listener = std::move(impl_->listen_thread);
  }
  if (!listener.joinable()) return;
  if (tl_worker_of == impl_.get()) {
    // Destroyed from one of its own request threads: the listening thread keeps the shared
    // state alive and ends once this request's answer is written.
    listener.detach();
  } else {
    listener.join();
  }
}

void WebServer::add_tool(ToolSpec tool) {
  std::lock_guard<std::mutex> lock(impl_->control_mutex);
  if (impl_->running) throw std::logic_error("request tools are registered before the server starts");
  impl_->tools.push_back(std::move(tool));
}

void WebServer::add_endpoint(Endpoint endpoint) {
  std::lock_guard<std::mutex> lock(impl_->control_mutex);
  if (impl_->running) throw std::logic_error("endpoints are registered before the server starts");
  const std::string path = endpoint.path;
  if (!impl_->endpoints.emplace(path, std::move(endpoint)).second) {
    throw std::invalid_argument("an endpoint is already registered at " + path);
  }
}

void WebServer::start() {
  std::thread previous;
  {
    std::lock_guard<std::mutex> lock(impl_->control_mutex);
    if (impl_->running) return;
    previous = std::move(impl_->listen_thread);  // an earlier run stopped from a request thread
  }
  if (previous.joinable()) previous.join();

  // A peer that hangs up while an answer is written must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::lock_guard<std::mutex> lock(impl_->control_mutex);
  Impl& impl = *impl_;
  impl.build_routes();
  std::unique_ptr<httplib::Server> svr = impl.make_server();
  impl.install_callbacks(*svr);

  const std::string& host = impl.config.host;
  int port = impl.config.port;
  if (port == 0) {
    port = svr->bind_to_any_port(host);
    if (port < 0) throw ServerError("cannot listen on " + host + " (any port)");
  } else if (!svr->bind_to_port(host, port)) {
    throw ServerError("cannot listen on " + host + ":" + std::to_string(port));
  }
  impl.bound_port = port;

  {
    std::lock_guard<std::mutex> active(active_servers_mutex);
    ++active_servers;
  }
  auto listen_done = std::make_shared<std::atomic<bool>>(false);
  httplib::Server* raw = svr.get();
  impl.listen_thread = std::thread([keep = impl_, raw, listen_done] {
    name_this_thread("HTTPS");
    raw->listen_after_bind();
    listen_done->store(true);
    {
      std::lock_guard<std::mutex> active(active_servers_mutex);
      --active_servers;
    }
    active_servers_cv.notify_all();
  });
  // stop() only takes effect once the accept loop runs, so wait for it.
  while (!raw->is_running() && !listen_done->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl.server = std::move(svr);
  impl.running = true;
  log::info("Listening on {}:{} ({})", CTX_CLIENT, host, port, impl.config.ssl() ? "HTTPS" : "HTTP");
}

void WebServer::stop() {
  std::thread listener;
  {
    std::lock_guard<std::mutex> lock(impl_->control_mutex);
    if (impl_->running) {
      impl_->server->stop();
      impl_->running = false;
      log::info("Stopped listening on {}:{}", CTX_CLIENT, impl_->config.host, impl_->bound_port.load());
    }
    // On one of this server's own request threads the listener cannot be waited for: it waits
    // for this very request. It ends once the answer is written; start() or the destructor joins.
    if (tl_worker_of == impl_.get()) return;
    listener = std::move(impl_->listen_thread);
  }
  if (listener.joinable()) listener.join();
}

int WebServer::port() const { return impl_->bound_port.load(); }

bool WebServer::ssl() const { return impl_->config.ssl(); }

void wait_for_web_servers() {
  std::unique_lock<std::mutex> lock(active_servers_mutex);
  active_servers_cv.wait(lock, [] { return active_servers == 0; });
}

}  // namespace quildo

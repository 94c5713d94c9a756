#include "web/server.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/version.hpp>
#include <boost/version.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "const/client_const.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/thread_name.hpp"
#include "web/response.hpp"
#include "web/socket_platform.hpp"

namespace quildo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

// ---- limits ---------------------------------------------------------------------------------
// Any web page the user visits, and any local program, can send requests here. Each limit keeps
// what one client can cost small, far above what the cloud page ever sends.

// The request line and header lines of a browser request, every cookie of the page included, stay
// well under 8 KiB. A larger head is answered 431 and never kept.
constexpr std::size_t MAX_HEAD_BYTES = 16 * 1024;
// Browsers send about twenty header lines; thousands of tiny ones only cost parsing (431).
constexpr std::size_t MAX_HEADER_LINES = 100;
// The largest body an endpoint takes is an edit request with its cookies, a few KiB. A larger one
// is answered 413 as soon as its length is known, and the rest is never read.
constexpr std::uint64_t MAX_BODY_BYTES = 1024 * 1024;
// A request refused before its body was read keeps its connection only when the body announced is
// this small: reading it is cheaper than a new TLS connection. A larger one closes the connection.
constexpr std::uint64_t MAX_DRAINED_BODY_BYTES = 64 * 1024;
// Bytes read ahead of the parser: the largest head plus room for a pipelined request behind it.
constexpr std::size_t READ_BUFFER_BYTES = MAX_HEAD_BYTES + 16 * 1024;
// The first read of a kept-alive connection's next request; a browser's head mostly fits.
constexpr std::size_t IDLE_READ_BYTES = 4096;
// From the accept to the end of the first request's head, the TLS handshake included; from the
// first byte of a later request to the end of its head. A browser sends a head at once; a client
// that drips one line at a time loses its connection here.
constexpr auto HEAD_DEADLINE = std::chrono::seconds(10);
// The whole body, 1 MiB even over a slow link.
constexpr auto BODY_DEADLINE = std::chrono::seconds(30);
// A kept-alive connection with no new request for this long is closed; the page polls more often
// than this while it watches a file, and a new connection costs it a few milliseconds.
constexpr auto IDLE_LIMIT = std::chrono::seconds(5);
// An answer that the peer does not take within this time is dropped with its connection.
constexpr auto WRITE_DEADLINE = std::chrono::seconds(10);
// The TLS close_notify at the end of a connection is a courtesy: never waited for long.
constexpr auto CLOSE_DEADLINE = std::chrono::milliseconds(500);
// After a refusal that leaves part of the request unread, what the peer still sends is dropped for
// this long and up to this many bytes before the connection closes (see serve()).
constexpr auto LINGER_LIMIT = std::chrono::seconds(1);
constexpr std::size_t MAX_LINGER_BYTES = 4 * 1024 * 1024;
// After stop(), answers in progress get this long; then every connection is closed, so that a
// terminate or a certificate restart ends within 2 s whatever the clients do.
constexpr auto STOP_GRACE = std::chrono::milliseconds(1500);
// Open connections at most. The web page needs a handful; at the limit a new connection closes
// the connection idle the longest, else the oldest one still sending its head or body.
constexpr std::size_t MAX_CONNECTIONS = 512;
// Descriptors kept for everything else (the database, log files, outgoing connections, files
// being edited) when the process's descriptor limit is below MAX_CONNECTIONS.
constexpr std::size_t DESCRIPTOR_RESERVE = 128;
// After a failed accept (out of descriptors) the accept loop waits this long before it tries again,
// instead of spinning.
constexpr auto ACCEPT_RETRY_DELAY = std::chrono::milliseconds(50);
// Threads that run tools and handlers. Handlers may wait on the cloud (a download, a signature
// fetch), so several run at once; reading and writing never wait for them.
constexpr std::size_t REQUEST_THREADS = 8;
// Deeper JSON bodies are refused: nothing Quildo accepts nests more than a few levels, and
// unbounded nesting would only invite deep recursion further on.
constexpr int MAX_JSON_DEPTH = 64;

constexpr std::size_t TOOL_POINT_COUNT = 3;

std::size_t point_index(ToolPoint point) { return static_cast<std::size_t>(point); }

using ToolChain = std::vector<const ToolSpec*>;

// The endpoint of a path and the tools that run for it, in order, at each point.
struct Route {
  const Endpoint* endpoint = nullptr;
  std::array<ToolChain, TOOL_POINT_COUNT> chains;
};

// "application/json; charset=utf-8" -> "application/json".
std::string media_type(std::string_view content_type) {
  return ascii_lower(trim(content_type.substr(0, content_type.find(';')), HTTP_WHITESPACE));
}

// %XX sequences decoded (a broken one stays as it is); '+' becomes a space in form values only.
std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_digit_value(s[i + 1]) >= 0 && hex_digit_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2])));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// "a=1&b=x+y" into `params`, in order.
void parse_form(std::string_view text, std::multimap<std::string, std::string>& params) {
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    params.emplace(percent_decode(key, true), percent_decode(value, true));
  }
}

// 127.0.0.1 - - [15/Dec/2026:10:53:23] "GET /quildo/version?x=1 HTTP/1.1" 200 98 "-" "curl/7.88.1"
std::string access_line(const WebRequest& req, const WebResponse& res) {
  auto header_or_dash = [&](std::string_view name) {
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

// Turns the response into an error answer; the default error body is put in place when the answer
// is finalised. Headers that tools set stay.
void set_error_status(WebResponse& res, int status) {
  res.status = status;
  res.body.clear();
  res.headers.erase("Content-Type");
  res.headers.erase("Location");
}

bool bodyless_status(int status) { return status < 200 || status == 204 || status == 304; }

// The status line, headers and body of an answer as one text, so that it leaves in one write.
// Framing headers are the server's own; a header that a tool set with a line break is dropped.
// "Connection" says "close" when the connection closes after this answer, otherwise "keep-alive"
// when the request is HTTP/1.0 or a tool asked for it (never both).
std::string serialize(const WebRequest& req, const WebResponse& res, bool keep_alive, bool announce_keep_alive) {
  std::string out;
  out.reserve(256 + res.body.size());
  out += "HTTP/1.1 " + std::to_string(res.status) + " ";
  const beast::string_view reason = http::obsolete_reason(static_cast<http::status>(res.status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [name, value] : res.headers) {
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      log::error("Dropping the answer header {!r}: it holds a line break", CTX_CLIENT, name);
      continue;
    }
    out += name + ": " + value + "\r\n";
  }
  const bool bodyless = bodyless_status(res.status);
  if (!bodyless) out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (req.version == "HTTP/1.0" || announce_keep_alive) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!bodyless && req.method != "HEAD") out += res.body;
  return out;
}

// Servers whose event thread still runs, for wait_for_web_servers().
std::mutex active_servers_mutex;
std::condition_variable active_servers_cv;
int active_servers = 0;  // guarded by active_servers_mutex

// The server whose request thread this is (null on every other thread).
thread_local const void* tl_worker_of = nullptr;

// Where a connection is; the eviction and stop() choose by it.
// `busy` runs from the end of the head (or body) to the end of the answer's write.
enum class ConnState { handshake, idle, head, body, busy, closing };

// One open connection in the registry of the event thread.
struct Connection {
  ConnState state = ConnState::handshake;
  std::chrono::steady_clock::time_point since;
  std::function<void()> close;  // closes the socket; pending operations end with an error
};

// One request from its head to its access-log line. Lives in the connection's coroutine frame;
// request threads touch it only while the coroutine waits for them.
struct RequestContext {
  WebRequest request;
  WebResponse response;
  const Route* route = nullptr;
  std::unique_ptr<Exchange> exchange;
  bool done = false;       // answered before the handler: by a tool, an error or the method check
  bool keep_alive = true;  // the connection serves another request after this answer
  std::string wire;        // the serialised answer
};

using error_code = boost::system::error_code;

// Whether `ec` is a parse error of the request, as opposed to the connection failing or the peer
// closing it (before or within a request), which gets no answer.
bool is_parse_error(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

// ---- errors, settings, messages -------------------------------------------------------------

HttpStatusError::HttpStatusError(int status, const std::string& message)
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

bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return fold(x) < fold(y);
  });
}

bool WebRequest::has_header(std::string_view name) const { return headers.find(name) != headers.end(); }

std::string WebRequest::get_header_value(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

void WebResponse::set_content(std::string text, const std::string& content_type) {
  body = std::move(text);
  headers.erase("Content-Type");
  headers.emplace("Content-Type", content_type);
}

std::string server_component_version() {
  return std::string(BOOST_BEAST_VERSION_STRING) + " (Boost " + std::to_string(BOOST_VERSION / 100000) + "." +
         std::to_string(BOOST_VERSION / 100 % 1000) + ")";
}

// ---- Exchange ------------------------------------------------------------------------------

Exchange::Exchange(const WebRequest& request, WebResponse& response, const Endpoint* endpoint)
    : request_(request), response_(response), endpoint_(endpoint) {}

const std::string& Exchange::method() const { return request_.method; }
const std::string& Exchange::path() const { return request_.path; }

std::optional<std::string> Exchange::header(const std::string& name) const {
  if (!request_.has_header(name)) return std::nullopt;
  return request_.get_header_value(name);
}

std::optional<std::string> Exchange::param(const std::string& name) const {
  auto it = request_.params.find(name);
  if (it == request_.params.end()) return std::nullopt;
  return it->second;
}

void Exchange::answer_json(const nlohmann::ordered_json& body, int status) {
  response_.set_content(to_json_text(body), std::string(JSON_CONTENT_TYPE));
  response_.status = status;
}

void Exchange::redirect(const std::string& url, int status) {
  if (url.find_first_of("\r\n") != std::string::npos) {
    throw std::invalid_argument("redirect target holds a line break");
  }
  response_.headers.erase("Location");
  response_.set_header("Location", url);
  response_.status = status;
}

// ---- WebServer -----------------------------------------------------------------------------

struct WebServer::Impl : std::enable_shared_from_this<WebServer::Impl> {
  explicit Impl(ServerConfig c) : config(std::move(c)) {}

  const ServerConfig config;

  // Registration, before start(); read-only while the server runs.
  std::vector<ToolSpec> tools;
  std::map<std::string, Endpoint, std::less<>> endpoints;
  // Built by start() from the registration.
  std::map<std::string, Route, std::less<>> routes;
  Route unknown_route;  // tools for every request, for paths without an endpoint

  std::mutex control_mutex;
  bool running = false;       // guarded by control_mutex
  bool started_once = false;  // guarded by control_mutex
  std::thread event_thread;   // guarded by control_mutex
  std::atomic<int> bound_port{0};

  // Event-thread state: touched only on the event thread once start() has returned. The
  // registry is declared before the contexts, so that coroutine frames destroyed with a context
  // still find it.
  std::list<Connection> connections;
  std::size_t max_connections = MAX_CONNECTIONS;
  bool stopping = false;
  bool accepting = false;

  asio::io_context events{1};
  asio::io_context request_threads_context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> request_threads_work;
  std::vector<std::thread> request_threads;
  std::optional<asio::ssl::context> tls;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> stop_timer;

  void build_routes();
  void load_tls();
  void bind();

  // Event thread.
  asio::awaitable<void> accept_loop();
  // Waits for the peer's first byte; false when the connection closed or the head deadline passed.
  asio::awaitable<bool> first_byte(beast::tcp_stream& plain);
  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, std::list<Connection>::iterator self, std::string remote);
  template <class Stream>
  asio::awaitable<bool> answer(Stream& stream, RequestContext& rc);
  template <class F>
  asio::awaitable<void> on_request_thread(F step);
  bool evict_one();
  void begin_stop();
  void end_connection(std::list<Connection>::iterator it);
  void finish_if_drained();

  // Request threads.
  void refuse(RequestContext& rc, int status, const std::string& why);
  void resolve(RequestContext& rc);
  void dispatch(RequestContext& rc);
  void finalize(RequestContext& rc);
  static void run_chain(RequestContext& rc, ToolPoint point);
  template <class F>
  static void guarded(RequestContext& rc, F&& step);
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

void WebServer::Impl::load_tls() {
  tls.emplace(asio::ssl::context::tls_server);
  SSL_CTX* ctx = tls->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // Idle kept-alive connections give their read and write buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  const std::string cert = config.cert_path->string();
  const std::string key = config.key_path->string();
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1) {
    throw ServerError("cannot load the certificate " + cert + ": " + openssl_errors());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw ServerError("cannot load the private key " + key + ": " + openssl_errors());
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    throw ServerError("the private key " + key + " does not match the certificate: " + openssl_errors());
  }
  if (config.chain_path) {
    const std::string chain = config.chain_path->string();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(chain.c_str(), "r"), &BIO_free);
    if (!bio) throw ServerError("cannot open the certificate chain " + chain + ": " + openssl_errors());
    int added = 0;
    while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      if (SSL_CTX_add_extra_chain_cert(ctx, x) != 1) {  // takes ownership on success
        X509_free(x);
        throw ServerError("cannot use the certificate chain " + chain + ": " + openssl_errors());
      }
      ++added;
    }
    ERR_clear_error();  // the end of the file reads as an error
    if (added == 0) throw ServerError("the certificate chain " + chain + " holds no certificate");
  }
}

void WebServer::Impl::bind() {
  error_code ec;
  const asio::ip::address address = asio::ip::make_address(config.host, ec);
  if (ec) throw ServerError("cannot listen on " + config.host + ": not an address");
  const tcp::endpoint where(address, static_cast<unsigned short>(config.port));
  const std::string name =
      config.host + ":" + (config.port == 0 ? std::string("any port") : std::to_string(config.port));
  acceptor.emplace(events);
  acceptor->open(where.protocol(), ec);
  if (!ec) keep_socket_from_children(static_cast<std::uintptr_t>(acceptor->native_handle()));
  // A restart binds again at once, while the old connections linger in TIME_WAIT. Only this
  // process may listen here: no SO_REUSEPORT sharing.
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(where, ec);
  // The system's largest backlog: a burst of connections waits in the kernel, not refused.
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw ServerError("cannot listen on " + name + ": " + ec.message());
  bound_port = acceptor->local_endpoint().port();

  const std::size_t limit = descriptor_limit();
  const std::size_t usable = limit > 2 * DESCRIPTOR_RESERVE ? limit - DESCRIPTOR_RESERVE : limit / 2;
  max_connections = std::min(MAX_CONNECTIONS, usable);
}

// ---- event thread ----------------------------------------------------------------------------

// Runs `step` on a request thread and resumes on the event thread once it is done. The event
// context counts the step as work, so it keeps running until the answer is written.
template <class F>
asio::awaitable<void> WebServer::Impl::on_request_thread(F step) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this, step = std::move(step)](auto handler) mutable {
        auto work = asio::make_work_guard(events);
        asio::post(request_threads_context,
                   [this, step = std::move(step), handler = std::move(handler), work = std::move(work)]() mutable {
                     try {
                       step();
                     } catch (...) {
                       log::exception("Unexpected error on a request thread", CTX_CLIENT);
                     }
                     asio::post(events, std::move(handler));
                     work.reset();
                   });
      },
      asio::use_awaitable);
}

bool WebServer::Impl::evict_one() {
  auto pick = [this](auto eligible) {
    Connection* victim = nullptr;
    for (Connection& c : connections) {
      if (eligible(c.state) && (victim == nullptr || c.since < victim->since)) victim = &c;
    }
    return victim;
  };
  Connection* victim = pick([](ConnState s) { return s == ConnState::idle; });
  if (victim == nullptr) {
    victim =
        pick([](ConnState s) { return s == ConnState::handshake || s == ConnState::head || s == ConnState::body; });
  }
  if (victim == nullptr) return false;
  victim->state = ConnState::closing;
  victim->close();
  return true;
}

void WebServer::Impl::begin_stop() {
  if (stopping) return;
  stopping = true;
  error_code ignored;
  if (acceptor) acceptor->close(ignored);
  for (Connection& c : connections) {
    if (c.state != ConnState::busy && c.state != ConnState::closing) {
      c.state = ConnState::closing;
      c.close();
    }
  }
  stop_timer.emplace(events);
  stop_timer->expires_after(STOP_GRACE);
  stop_timer->async_wait([this](const error_code& ec) {
    if (ec) return;  // every connection ended in time
    for (Connection& c : connections) {
      if (c.state != ConnState::closing) {
        c.state = ConnState::closing;
        c.close();
      }
    }
  });
  finish_if_drained();
}

void WebServer::Impl::end_connection(std::list<Connection>::iterator it) {
  connections.erase(it);
  finish_if_drained();
}

void WebServer::Impl::finish_if_drained() {
  if (stopping && !accepting && connections.empty() && stop_timer) stop_timer->cancel();
}

asio::awaitable<void> WebServer::Impl::accept_loop() {
  accepting = true;
  asio::steady_timer retry(events);
  while (!stopping) {
    error_code ec;
    tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (stopping) break;
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      // Out of descriptors, or the peer gave up before the accept: make room and try again.
      log::debug("Accepting a connection failed: {}", CTX_CLIENT, ec.message());
      evict_one();
      retry.expires_after(ACCEPT_RETRY_DELAY);
      co_await retry.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    keep_socket_from_children(static_cast<std::uintptr_t>(socket.native_handle()));
    // An answer must not wait for the peer's acknowledgement of the previous segment.
    socket.set_option(tcp::no_delay(true), ec);
    std::size_t open = 0;
    for (const Connection& c : connections) open += c.state != ConnState::closing ? 1 : 0;
    if (open >= max_connections && !evict_one()) {
      socket.close(ec);  // every connection is answering: the newcomer waits for none of them
      continue;
    }
    const std::string remote = socket.remote_endpoint(ec).address().to_string();
    connections.push_back(Connection{ConnState::handshake, std::chrono::steady_clock::now(), {}});
    auto self = std::prev(connections.end());
    auto close_of = [](beast::tcp_stream& layer) {
      return [&layer] {
        error_code ignored;
        layer.socket().shutdown(tcp::socket::shutdown_both, ignored);
        layer.close();
      };
    };
    auto failed = [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (...) {
        log::exception("Unexpected error on a connection", CTX_CLIENT);
      }
    };
    auto plain = std::make_unique<beast::tcp_stream>(std::move(socket));
    self->close = close_of(*plain);
    if (tls) {
      asio::co_spawn(
          events,
          [this, plain = std::move(plain), self, remote, close_of]() mutable -> asio::awaitable<void> {
            // The TLS state (some 40 KiB) is made once the client has sent its first byte, so
            // that connections which never start TLS cost a socket and little else.
            if (!co_await first_byte(*plain)) {
              end_connection(self);
              co_return;
            }
            beast::ssl_stream<beast::tcp_stream> stream(std::move(*plain), *tls);
            self->close = close_of(beast::get_lowest_layer(stream));
            co_await serve(stream, self, remote);
          },
          failed);
    } else {
      asio::co_spawn(
          events,
          [this, plain = std::move(plain), self, remote]() mutable -> asio::awaitable<void> {
            co_await serve(*plain, self, remote);
          },
          failed);
    }
  }
  accepting = false;
  finish_if_drained();
}

asio::awaitable<bool> WebServer::Impl::first_byte(beast::tcp_stream& plain) {
  // Closed by the timer at the head deadline, or by the eviction or stop() before.
  // `waiting` tells a timer that fired just as the byte came that the stream has moved on.
  auto waiting = std::make_shared<bool>(true);
  asio::steady_timer deadline(events);
  deadline.expires_after(HEAD_DEADLINE);
  deadline.async_wait([&plain, waiting](const error_code& ec) {
    if (!ec && *waiting) plain.close();
  });
  error_code ec;
  co_await plain.socket().async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  *waiting = false;
  deadline.cancel();
  co_return !ec && plain.socket().is_open();
}

template <class Stream>
asio::awaitable<void> WebServer::Impl::serve(Stream& stream, std::list<Connection>::iterator self, std::string remote) {
  constexpr bool SECURE = !std::is_same_v<Stream, beast::tcp_stream>;
  beast::tcp_stream& tcp_layer = beast::get_lowest_layer(stream);
  // The registry entry goes when this frame ends, however it ends.
  struct Unregister {
    Impl* impl;
    std::list<Connection>::iterator it;
    ~Unregister() { impl->end_connection(it); }
  } unregister{this, self};
  auto set_state = [&](ConnState s) {
    if (self->state == ConnState::closing) return;
    self->state = s;
    self->since = std::chrono::steady_clock::now();
  };

  error_code ec;
  tcp_layer.expires_after(HEAD_DEADLINE);
  if constexpr (SECURE) {
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
  beast::flat_buffer buffer(READ_BUFFER_BYTES);
  bool first = true;
  bool keep_alive = true;
  bool linger = false;  // a refusal was answered while the peer may still be sending
  while (keep_alive && !stopping && self->state != ConnState::closing) {
    if (!first && buffer.size() == 0) {
      set_state(ConnState::idle);
      tcp_layer.expires_after(IDLE_LIMIT);
      const std::size_t n = co_await stream.async_read_some(buffer.prepare(IDLE_READ_BYTES),
                                                            asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      buffer.commit(n);
      tcp_layer.expires_after(HEAD_DEADLINE);
    } else if (!first) {
      tcp_layer.expires_after(HEAD_DEADLINE);  // a pipelined request is already here
    }
    first = false;
    set_state(ConnState::head);

    RequestContext rc;
    rc.request.remote_addr = remote;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(MAX_HEAD_BYTES));
    parser.body_limit(MAX_BODY_BYTES);
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A peer that hangs up or stalls is dropped without an answer; a malformed head is refused.
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        rc.keep_alive = false;
        co_await on_request_thread([&] { refuse(rc, 431, "request head too large"); });
        linger = co_await answer(stream, rc);
      } else if (ec == http::error::body_limit) {
        rc.keep_alive = false;
        co_await on_request_thread([&] { refuse(rc, 413, "request body too large"); });
        linger = co_await answer(stream, rc);
      } else if (is_parse_error(ec)) {
        rc.keep_alive = false;
        co_await on_request_thread([&] { refuse(rc, 400, "malformed request: " + ec.message()); });
        linger = co_await answer(stream, rc);
      }
      break;
    }

    // The head, as the tools see it.
    const auto& head = parser.get();
    WebRequest& req = rc.request;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    req.version = head.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    std::size_t lines = 0;
    std::size_t content_lengths = 0;
    for (const auto& field : head) {
      ++lines;
      if (field.name() == http::field::content_length) ++content_lengths;
      req.headers.emplace(std::string(field.name_string()), std::string(field.value()));
    }
    const std::size_t query = req.target.find('?');
    req.path = percent_decode(std::string_view(req.target).substr(0, query), false);
    if (query != std::string::npos) parse_form(std::string_view(req.target).substr(query + 1), req.params);
    rc.keep_alive = parser.keep_alive();

    // Framing that is refused before any tool decides anything.
    int refusal = 0;
    std::string why;
    const std::string encoding = ascii_lower(trim(req.get_header_value("Content-Encoding"), HTTP_WHITESPACE));
    if (lines > MAX_HEADER_LINES) {
      refusal = 431;
      why = "too many header lines";
    } else if (content_lengths > 1 || req.get_header_value("Content-Length").find(',') != std::string::npos) {
      refusal = 400;
      why = "more than one Content-Length";
    } else if (req.has_header("Transfer-Encoding") && (content_lengths > 0 || !parser.chunked())) {
      refusal = 400;
      why = "Transfer-Encoding other than chunked, or with Content-Length";
    } else if (!encoding.empty() && encoding != "identity") {
      // A compressed body would be inflated to many times its size; nothing here sends one.
      refusal = 415;
      why = "Content-Encoding on a request body";
    } else if (parser.content_length() && *parser.content_length() > MAX_BODY_BYTES) {
      refusal = 413;
      why = "request body too large";
    }
    if (refusal != 0) {
      rc.keep_alive = false;
      set_state(ConnState::busy);
      co_await on_request_thread([&] { refuse(rc, refusal, why); });
      linger = co_await answer(stream, rc);
      break;
    }

    set_state(ConnState::busy);
    if (stopping) rc.keep_alive = false;
    const bool body_pending = !parser.is_done();
    if (!body_pending) {
      // Without a body every step runs in one visit to a request thread.
      co_await on_request_thread([&] {
        resolve(rc);
        if (!rc.done) dispatch(rc);
        finalize(rc);
      });
      if (!co_await answer(stream, rc)) break;
      keep_alive = rc.keep_alive;
      continue;
    }
    // Tools of the resolved target and the method check, before the body is read.
    co_await on_request_thread([&] { resolve(rc); });
    const bool expects_continue = beast::iequals(req.get_header_value("Expect"), "100-continue");
    if (rc.done) {
      // Refused or answered early: a small body is read and dropped after the answer, so the
      // connection stays usable; a larger or chunked one is never read.
      // A client that asked to continue sends no body after a refusal: nothing to drain then.
      const bool drain = body_pending && !expects_continue && parser.content_length() &&
                         *parser.content_length() <= MAX_DRAINED_BODY_BYTES;
      if (body_pending && !drain) rc.keep_alive = false;
      if (stopping) rc.keep_alive = false;
      co_await on_request_thread([&] { finalize(rc); });
      if (!co_await answer(stream, rc)) break;
      keep_alive = rc.keep_alive;
      linger = body_pending && !keep_alive;
      if (keep_alive && drain) {
        set_state(ConnState::body);
        tcp_layer.expires_after(BODY_DEADLINE);
        co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      continue;
    }

    if (body_pending) {
      if (expects_continue) {
        static const std::string CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
        tcp_layer.expires_after(WRITE_DEADLINE);
        co_await asio::async_write(stream, asio::buffer(CONTINUE), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      set_state(ConnState::body);
      tcp_layer.expires_after(BODY_DEADLINE);
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == http::error::body_limit || is_parse_error(ec)) {
          rc.keep_alive = false;
          const int status = ec == http::error::body_limit ? 413 : 400;
          set_state(ConnState::busy);
          co_await on_request_thread([&] { refuse(rc, status, "request body refused: " + ec.message()); });
          linger = co_await answer(stream, rc);
        }
        break;
      }
      req.body = std::move(parser.get().body());
    }

    set_state(ConnState::busy);
    if (stopping) rc.keep_alive = false;
    co_await on_request_thread([&] {
      dispatch(rc);
      finalize(rc);
    });
    if (!co_await answer(stream, rc)) break;
    keep_alive = rc.keep_alive;
  }

  if (linger && self->state != ConnState::closing) {
    // A close with unread data resets the connection, and the reset can destroy the refusal
    // before the peer has read it. So the answer is followed by our end of the stream, and what
    // the peer still sends is read and dropped, for a short time and a bounded amount.
    set_state(ConnState::body);  // stop() and the eviction close it at once
    error_code ignored;
    tcp_layer.socket().shutdown(tcp::socket::shutdown_send, ignored);
    tcp_layer.expires_after(LINGER_LIMIT);
    auto sink = std::make_unique<std::array<char, 16 * 1024>>();
    for (std::size_t dropped = 0; dropped < MAX_LINGER_BYTES;) {
      dropped += co_await tcp_layer.async_read_some(asio::buffer(*sink), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
  } else if constexpr (SECURE) {
    // The end of the connection: a TLS close_notify when the connection is still sound.
    if (self->state != ConnState::closing && !ec) {
      tcp_layer.expires_after(CLOSE_DEADLINE);
      co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  error_code ignored;
  tcp_layer.socket().shutdown(tcp::socket::shutdown_both, ignored);
  tcp_layer.close();
}

// Writes the serialised answer of `rc` in one write and logs it; false when the write failed.
template <class Stream>
asio::awaitable<bool> WebServer::Impl::answer(Stream& stream, RequestContext& rc) {
  if (rc.wire.empty()) co_return false;
  beast::tcp_stream& tcp_layer = beast::get_lowest_layer(stream);
  error_code ec;
  tcp_layer.expires_after(WRITE_DEADLINE);
  co_await asio::async_write(stream, asio::buffer(rc.wire), asio::redirect_error(asio::use_awaitable, ec));
  try {
    log::access(access_line(rc.request, rc.response));
  } catch (...) {
    // A log line is not worth a connection.
  }
  co_return !ec;
}

// ---- request threads -------------------------------------------------------------------------

void WebServer::Impl::run_chain(RequestContext& rc, ToolPoint point) {
  for (const ToolSpec* tool : rc.route->chains[point_index(point)]) {
    if (rc.exchange->finished()) break;
    tool->tool(*rc.exchange);
  }
  if (rc.exchange->finished()) rc.done = true;
}

// Runs one step; an HttpStatusError answers its status, any other error 500 with its traceback.
template <class F>
void WebServer::Impl::guarded(RequestContext& rc, F&& step) {
  try {
    step();
  } catch (const HttpStatusError& e) {
    log::debug("Answering {} to {} {}: {}", CTX_CLIENT, e.status(), rc.request.method, rc.request.path, e.what());
    set_error_status(rc.response, e.status());
    rc.done = true;
  } catch (...) {
    log::exception("Unexpected error while answering {} {}", CTX_CLIENT, rc.request.method, rc.request.path);
    set_error_status(rc.response, 500);
    rc.done = true;
  }
}

void WebServer::Impl::refuse(RequestContext& rc, int status, const std::string& why) {
  log::debug("Answering {} to {} {}: {}", CTX_CLIENT, status, rc.request.method, rc.request.path, why);
  auto found = routes.find(rc.request.path);
  rc.route = found != routes.end() ? &found->second : &unknown_route;
  rc.exchange = std::make_unique<Exchange>(rc.request, rc.response, rc.route->endpoint);
  set_error_status(rc.response, status);
  rc.done = true;
  finalize(rc);
}

void WebServer::Impl::resolve(RequestContext& rc) {
  const WebRequest& req = rc.request;
  auto found = routes.find(req.path);
  rc.route = found != routes.end() ? &found->second : &unknown_route;
  rc.exchange = std::make_unique<Exchange>(req, rc.response, rc.route->endpoint);
  guarded(rc, [&] {
    run_chain(rc, ToolPoint::on_resolve);
    if (rc.done) return;
    const Endpoint* endpoint = rc.route->endpoint;
    if (endpoint == nullptr) throw HttpStatusError(404, "no endpoint at this path");
    if (req.method != "OPTIONS" &&
        std::find(endpoint->methods.begin(), endpoint->methods.end(), req.method) == endpoint->methods.end()) {
      throw HttpStatusError(405, "method not allowed here");
    }
  });
}

void WebServer::Impl::dispatch(RequestContext& rc) {
  WebRequest& req = rc.request;
  guarded(rc, [&] {
    const Endpoint* endpoint = rc.route->endpoint;
    if (!req.body.empty() && media_type(req.get_header_value("Content-Type")) == "application/x-www-form-urlencoded") {
      parse_form(req.body, req.params);
    }
    if (endpoint->json_in && !req.body.empty()) {
      if (media_type(req.get_header_value("Content-Type")) != JSON_CONTENT_TYPE) {
        throw HttpStatusError(415, "expected a JSON body");
      }
      auto depth_check = [](int depth, nlohmann::ordered_json::parse_event_t, nlohmann::ordered_json&) {
        if (depth > MAX_JSON_DEPTH) throw HttpStatusError(400, "JSON body nested too deeply");
        return true;
      };
      try {
        rc.exchange->set_json(nlohmann::ordered_json::parse(req.body, depth_check));
      } catch (const nlohmann::json::exception& e) {
        throw HttpStatusError(400, std::string("invalid JSON body: ") + e.what());
      }
    }
    run_chain(rc, ToolPoint::before_handler);
    if (rc.done) return;
    if (req.method == "OPTIONS") {
      // No tool answered the preflight: tell what the endpoint accepts, run no handler.
      std::string allow;
      for (const std::string& m : endpoint->methods) allow += m + ", ";
      rc.response.set_header("Allow", allow + "OPTIONS");
      rc.response.status = 204;
      return;
    }
    endpoint->handler(*rc.exchange);
  });
}

void WebServer::Impl::finalize(RequestContext& rc) {
  WebResponse& res = rc.response;
  for (const ToolSpec* tool : rc.route->chains[point_index(ToolPoint::before_finalize)]) {
    try {
      tool->tool(*rc.exchange);
    } catch (...) {
      // The status line is about to be written; the answer stays as it is.
      log::exception("Request tool {} failed on {} {}", CTX_CLIENT, tool->name, rc.request.method, rc.request.path);
    }
  }
  if (res.status < 100 || res.status > 599) set_error_status(res, 500);
  if (res.status >= 400) res.set_content(get_error_page(), std::string(JSON_CONTENT_TYPE));
  if (bodyless_status(res.status)) res.body.clear();
  const bool announce_keep_alive = res.headers.count("Connection") > 0;
  for (const char* own : {"Content-Length", "Transfer-Encoding", "Connection"}) res.headers.erase(own);
  rc.wire = serialize(rc.request, res, rc.keep_alive, announce_keep_alive);
}

// ---- WebServer ---------------------------------------------------------------------------------

WebServer::WebServer(ServerConfig config) : impl_(std::make_shared<Impl>(std::move(config))) {}

WebServer::~WebServer() {
  try {
    stop();
  } catch (...) {
  }
  std::thread events;
  {
    std::lock_guard<std::mutex> lock(impl_->control_mutex);
    events = std::move(impl_->event_thread);
  }
  if (!events.joinable()) return;
  if (tl_worker_of == impl_.get()) {
    // Destroyed from one of its own request threads: the event thread keeps the shared state
    // alive and ends once this request's answer is written.
    events.detach();
  } else {
    events.join();
  }
}

void WebServer::add_tool(ToolSpec tool) {
  std::lock_guard<std::mutex> lock(impl_->control_mutex);
  if (impl_->started_once) throw std::logic_error("request tools are registered before the server starts");
  impl_->tools.push_back(std::move(tool));
}

void WebServer::add_endpoint(Endpoint endpoint) {
  std::lock_guard<std::mutex> lock(impl_->control_mutex);
  if (impl_->started_once) throw std::logic_error("endpoints are registered before the server starts");
  const std::string path = endpoint.path;
  if (!impl_->endpoints.emplace(path, std::move(endpoint)).second) {
    throw std::invalid_argument("an endpoint is already registered at " + path);
  }
}

void WebServer::start() {
  std::lock_guard<std::mutex> lock(impl_->control_mutex);
  Impl& impl = *impl_;
  if (impl.running) return;
  if (impl.started_once) throw std::logic_error("a stopped server is not started again; make a new one");

  ignore_broken_pipes();

  impl.build_routes();
  if (impl.config.ssl()) impl.load_tls();
  impl.bind();
  impl.started_once = true;
  impl.running = true;

  impl.request_threads_work.emplace(impl.request_threads_context.get_executor());
  for (std::size_t i = 0; i < REQUEST_THREADS; ++i) {
    impl.request_threads.emplace_back([&impl, i] {
      name_this_thread("HTTPS_REQ_" + std::to_string(i + 1));
      tl_worker_of = &impl;
      impl.request_threads_context.run();
    });
  }
  asio::co_spawn(impl.events, impl.accept_loop(), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (...) {
      log::exception("The accept loop failed", CTX_CLIENT);
    }
  });
  {
    std::lock_guard<std::mutex> active(active_servers_mutex);
    ++active_servers;
  }
  impl.event_thread = std::thread([keep = impl_] {
    name_this_thread("HTTPS");
    for (;;) {
      try {
        keep->events.run();
        break;
      } catch (...) {
        log::exception("Unexpected error on the HTTPS thread", CTX_CLIENT);
      }
    }
    keep->request_threads_work.reset();
    for (std::thread& t : keep->request_threads) t.join();
    {
      std::lock_guard<std::mutex> active(active_servers_mutex);
      --active_servers;
    }
    active_servers_cv.notify_all();
  });
  log::info("Listening on {}:{} ({})", CTX_CLIENT, impl.config.host, impl.bound_port.load(),
            impl.config.ssl() ? "HTTPS" : "HTTP");
}

void WebServer::stop() {
  std::thread events;
  {
    std::lock_guard<std::mutex> lock(impl_->control_mutex);
    if (impl_->running) {
      impl_->running = false;
      Impl* impl = impl_.get();
      asio::post(impl_->events, [impl] { impl->begin_stop(); });
      log::info("Stopped listening on {}:{}", CTX_CLIENT, impl_->config.host, impl_->bound_port.load());
    }
    // On one of this server's own request threads the event thread cannot be waited for: it
    // waits for this very request. It ends once the answer is written; the destructor joins it.
    if (tl_worker_of == impl_.get()) return;
    events = std::move(impl_->event_thread);
  }
  if (events.joinable()) events.join();
}

int WebServer::port() const { return impl_->bound_port.load(); }

bool WebServer::ssl() const { return impl_->config.ssl(); }

void wait_for_web_servers() {
  std::unique_lock<std::mutex> lock(active_servers_mutex);
  active_servers_cv.wait(lock, [] { return active_servers == 0; });
}

}  // namespace quildo

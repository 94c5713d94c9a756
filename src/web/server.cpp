// SPDX-License-Identifier: Apache-2.0
#include "web/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/version.hpp>
#include <boost/version.hpp>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "build_config.hpp"
#include "const/client_const.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/thread_guard.hpp"
#include "core/thread_name.hpp"
#include "web/http_text.hpp"
#include "web/request_head.hpp"
#include "web/request_pipeline.hpp"
#include "web/response.hpp"
#include "web/socket_platform.hpp"
#include "web/tls_context.hpp"

namespace quildo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

// ---- limits ---------------------------------------------------------------------------------
// Any web page the user visits, and any local program, can send requests here. Each limit keeps
// what one client can cost small, far above what the cloud page ever sends. The head's and body's
// own limits are those of the request parser (request_head.hpp).

// Request bodies held by all connections together. Past it a new body is refused 503 with
// "Retry-After" instead of being buffered: 500 clients sending almost complete bodies cost this
// much and no more.
constexpr std::uint64_t BODY_BUDGET_BYTES = 16 * 1024 * 1024;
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
// this long and up to this many bytes before the connection closes (see linger()).
constexpr auto LINGER_LIMIT = std::chrono::seconds(1);
constexpr std::size_t MAX_LINGER_BYTES = 4 * 1024 * 1024;
// After stop(), answers in progress get this long; then every connection is closed, so that a
// terminate or a certificate restart ends within 2 s whatever the clients do.
constexpr auto STOP_GRACE = std::chrono::milliseconds(1500);
// A handler still busy this long after stop() (waiting on the cloud) is left to end on its own
// thread; the server's own threads are gone by then, and its shared state with the last of them.
constexpr auto STOP_LIMIT = std::chrono::milliseconds(1900);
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
// Threads for what needs no handler work: the server's refusals, preflights and quick endpoints
// (the version). Slow handlers never hold them; the cross-origin check of an unknown origin may,
// but the signature check lets at most four callers wait for fetches at once, so two stay free.
constexpr std::size_t QUICK_THREADS = 6;
// A request that waits this long for a thread is answered 503 with "Retry-After" instead: by then
// its client has better things to do than wait on.
constexpr auto THREAD_WAIT_LIMIT = std::chrono::seconds(3);
constexpr const char* RETRY_AFTER_SECONDS = "2";
// Each full TLS handshake costs a signature, some milliseconds of CPU. They run on their own
// threads, as many at a time as there are, so that reading and writing never wait for them.
constexpr std::size_t HANDSHAKE_THREADS = 2;
// Connections waiting for their handshake at most; past it the oldest one is closed.
constexpr std::size_t MAX_PENDING_HANDSHAKES = 64;

using error_code = boost::system::error_code;
using SteadyTime = std::chrono::steady_clock::time_point;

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
  SteadyTime since;
  std::function<void()> close;  // closes the socket; pending operations end with an error
  bool handshaking = false;     // its TLS handshake is queued or running on a handshake thread
};
using ConnectionRef = std::list<Connection>::iterator;

std::function<void()> close_of(beast::tcp_stream& layer) {
  return [&layer] {
    error_code ignored;
    layer.socket().shutdown(tcp::socket::shutdown_both, ignored);
    layer.close();
  };
}

void log_failure(std::exception_ptr e, const char* what) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (...) {
    log::exception(what, CTX_CLIENT);
  }
}

// A fixed set of named threads running one context until told to finish.
struct ThreadPool {
  asio::io_context context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;

  // `keep` holds whatever the threads use, should they outlive the one who started them.
  void start(std::size_t count, const std::string& name, const void* owner, const std::shared_ptr<void>& keep) {
    work.emplace(context.get_executor());
    for (std::size_t i = 0; i < count; ++i) {
      threads.emplace_back([this, name, owner, i, keep] {
        const std::string thread_name = name + std::to_string(i + 1);
        name_this_thread(thread_name);
        tl_worker_of = owner;
        // A step that throws leaves run(); the context goes on with the next one.
        guard_thread_body(
            thread_name, [this] { context.run(); }, [this] { return !context.stopped(); });
      });
    }
  }
  // The threads end once their work is done; waits for them, or leaves them to end on their own.
  void finish(bool wait) {
    work.reset();
    for (std::thread& t : threads) {
      if (wait) {
        t.join();
      } else {
        t.detach();
      }
    }
  }
};

// Which threads run a step.
enum class Lane { handlers, quick };

}  // namespace

// ---- errors, settings, messages -------------------------------------------------------------

ServerConfig get_server_config(const std::optional<std::filesystem::path>& cert_path,
                               const std::optional<std::filesystem::path>& key_path,
                               const std::optional<std::filesystem::path>& chain_path) {
  ServerConfig config;
  config.host = std::string(HOST);
  config.port = PORT;
  config.host_names = {ascii_lower(build::LOCAL_HOSTNAME), "localhost", std::string(HOST)};
  if (cert_path && key_path) {
    config.cert_path = cert_path;
    config.key_path = key_path;
    config.chain_path = chain_path;
  }
  return config;
}

std::string server_component_version() {
  return std::string(BOOST_BEAST_VERSION_STRING) + " (Boost " + std::to_string(BOOST_VERSION / 100000) + "." +
         std::to_string(BOOST_VERSION / 100 % 1000) + ")";
}

// ---- WebServer::Impl --------------------------------------------------------------------------

struct WebServer::Impl : std::enable_shared_from_this<WebServer::Impl> {
  explicit Impl(ServerConfig c) : config(std::move(c)) {}
  // Coroutine frames still held by the event context end with it, after this body.
  ~Impl() { tearing_down = true; }

  const ServerConfig config;

  // Registration, before start(); read-only while the server runs.
  std::vector<ToolSpec> tools;
  std::map<std::string, Endpoint, std::less<>> endpoints;
  // Built by start() from the registration and the bound port.
  RequestPipeline pipeline;
  HostRule hosts;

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
  bool abandoned = false;  // stop() left busy handlers behind (STOP_LIMIT)
  bool tearing_down = false;
  std::uint64_t body_bytes_held = 0;  // bodies being read or answered, against BODY_BUDGET_BYTES

  asio::io_context events{1};
  ThreadPool handler_threads;
  ThreadPool quick_threads;
  ThreadPool handshake_threads;
  std::unique_ptr<asio::ssl::context> tls;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> stop_timer;
  std::optional<asio::steady_timer> abandon_timer;

  template <class Stream>
  class ConnectionLoop;

  void bind();
  void run_events();

  // Event thread.
  asio::awaitable<void> accept_loop();
  void open_connection(tcp::socket socket);
  asio::awaitable<void> serve_plain(std::unique_ptr<beast::tcp_stream> plain, ConnectionRef self, std::string remote,
                                    SteadyTime deadline);
  asio::awaitable<void> serve_tls(std::unique_ptr<beast::tcp_stream> plain, ConnectionRef self, std::string remote,
                                  SteadyTime deadline);
  // Waits for the peer's first byte; false when the connection closed or the head deadline passed.
  asio::awaitable<bool> first_byte(beast::tcp_stream& plain, SteadyTime deadline);
  template <class F>
  asio::awaitable<void> on_request_thread(Lane lane, RequestContext& rc, F step);
  bool evict_one();
  void evict_oldest_handshake();
  void begin_stop();
  void end_connection(ConnectionRef it);
  void finish_if_drained();
};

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
  hosts = HostRule{config.host_names, bound_port.load()};

  const std::size_t limit = descriptor_limit();
  const std::size_t usable = limit > 2 * DESCRIPTOR_RESERVE ? limit - DESCRIPTOR_RESERVE : limit / 2;
  max_connections = std::min(MAX_CONNECTIONS, usable);
}

// The event thread's whole life: the connections until they are all gone, then the other threads.
void WebServer::Impl::run_events() {
  name_this_thread("HTTPS");
  for (;;) {
    try {
      events.run();
      break;
    } catch (...) {
      log::exception("Unexpected error on the HTTPS thread", CTX_CLIENT);
    }
  }
  handshake_threads.finish(!abandoned);
  quick_threads.finish(!abandoned);
  handler_threads.finish(!abandoned);
  {
    std::lock_guard<std::mutex> active(active_servers_mutex);
    --active_servers;
  }
  active_servers_cv.notify_all();
}

// ---- event thread ----------------------------------------------------------------------------

// Runs `step` on a thread of `lane` and resumes on the event thread once it is done. The event
// context counts the step as work, so it keeps running until the answer is written. A step that
// waited past THREAD_WAIT_LIMIT for its thread answers 503 instead.
template <class F>
asio::awaitable<void> WebServer::Impl::on_request_thread(Lane lane, RequestContext& rc, F step) {
  ThreadPool& pool = lane == Lane::quick ? quick_threads : handler_threads;
  const SteadyTime queued = std::chrono::steady_clock::now();
  auto run = [this, &rc, queued, step = std::move(step)]() mutable {
    try {
      if (std::chrono::steady_clock::now() - queued > THREAD_WAIT_LIMIT) {
        rc.response.set_header("Retry-After", RETRY_AFTER_SECONDS);
        pipeline.refuse(rc, 503, "waited too long for a request thread");
      } else {
        step();
      }
    } catch (...) {
      log::exception("Unexpected error on a request thread", CTX_CLIENT);
    }
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this, &pool, run = std::move(run)](auto handler) mutable {
        auto work = asio::make_work_guard(events);
        asio::post(pool.context,
                   [this, run = std::move(run), handler = std::move(handler), work = std::move(work)]() mutable {
                     run();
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

// At MAX_PENDING_HANDSHAKES the oldest one goes: a client that holds its handshake open cannot
// keep a newcomer out.
void WebServer::Impl::evict_oldest_handshake() {
  std::size_t pending = 0;
  Connection* oldest = nullptr;
  for (Connection& c : connections) {
    if (!c.handshaking || c.state == ConnState::closing) continue;
    ++pending;
    if (oldest == nullptr || c.since < oldest->since) oldest = &c;
  }
  if (pending < MAX_PENDING_HANDSHAKES || oldest == nullptr) return;
  oldest->state = ConnState::closing;
  oldest->close();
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
  abandon_timer.emplace(events);
  abandon_timer->expires_after(STOP_LIMIT);
  abandon_timer->async_wait([this](const error_code& ec) {
    if (ec || connections.empty()) return;
    log::warn("Leaving {} answers that are still being made", CTX_CLIENT, connections.size());
    abandoned = true;
    events.stop();
  });
  finish_if_drained();
}

void WebServer::Impl::end_connection(ConnectionRef it) {
  connections.erase(it);
  finish_if_drained();
}

void WebServer::Impl::finish_if_drained() {
  if (tearing_down || !stopping || accepting || !connections.empty()) return;
  if (stop_timer) stop_timer->cancel();
  if (abandon_timer) abandon_timer->cancel();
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
    open_connection(std::move(socket));
  }
  accepting = false;
  finish_if_drained();
}

void WebServer::Impl::open_connection(tcp::socket socket) {
  error_code ec;
  keep_socket_from_children(static_cast<std::uintptr_t>(socket.native_handle()));
  // An answer must not wait for the peer's acknowledgement of the previous segment.
  socket.set_option(tcp::no_delay(true), ec);
  std::size_t open = 0;
  for (const Connection& c : connections) open += c.state != ConnState::closing ? 1 : 0;
  if (open >= max_connections && !evict_one()) {
    socket.close(ec);  // every connection is answering: the newcomer waits for none of them
    return;
  }
  const std::string remote = socket.remote_endpoint(ec).address().to_string();
  const SteadyTime now = std::chrono::steady_clock::now();
  connections.push_back(Connection{ConnState::handshake, now, {}});
  auto self = std::prev(connections.end());
  auto plain = std::make_unique<beast::tcp_stream>(std::move(socket));
  self->close = close_of(*plain);
  auto failed = [](std::exception_ptr e) { log_failure(e, "Unexpected error on a connection"); };
  if (tls) {
    asio::co_spawn(events, serve_tls(std::move(plain), self, remote, now + HEAD_DEADLINE), failed);
  } else {
    asio::co_spawn(events, serve_plain(std::move(plain), self, remote, now + HEAD_DEADLINE), failed);
  }
}

asio::awaitable<bool> WebServer::Impl::first_byte(beast::tcp_stream& plain, SteadyTime deadline) {
  // Closed by the timer at the head deadline, or by the eviction or stop() before.
  // `waiting` tells a timer that fired just as the byte came that the stream has moved on.
  auto waiting = std::make_shared<bool>(true);
  asio::steady_timer timer(events);
  timer.expires_at(deadline);
  timer.async_wait([&plain, waiting](const error_code& ec) {
    if (!ec && *waiting) plain.close();
  });
  error_code ec;
  co_await plain.socket().async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  *waiting = false;
  timer.cancel();
  co_return !ec && plain.socket().is_open();
}

// ---- one connection ----------------------------------------------------------------------------

// The requests of one connection, one after another, from the head to the answer's write, on the
// event thread; the steps of each request run on request threads meanwhile.
template <class Stream>
class WebServer::Impl::ConnectionLoop {
 public:
  ConnectionLoop(Impl& impl, Stream& stream, ConnectionRef self, std::string remote)
      : impl_(impl), stream_(stream), tcp_(beast::get_lowest_layer(stream)), self_(self), remote_(std::move(remote)) {}

  asio::awaitable<void> run(SteadyTime first_head_deadline) {
    // The registry entry goes when this frame ends, however it ends.
    struct Unregister {
      Impl* impl;
      ConnectionRef it;
      ~Unregister() { impl->end_connection(it); }
    } unregister{&impl_, self_};
    tcp_.expires_at(first_head_deadline);
    Next next = Next::serve;
    for (bool first = true; next == Next::serve; first = false) {
      if (impl_.stopping || self_->state == ConnState::closing) break;
      bool requested = true;
      if (!first) requested = co_await await_request();
      if (!requested) {
        next = Next::close;
        break;
      }
      next = co_await serve_one();
    }
    co_await finish(next == Next::linger);
  }

 private:
  static constexpr bool SECURE = !std::is_same_v<Stream, beast::tcp_stream>;
  using Parser = RequestParser;
  // After an answer: the next request, the end of the connection, or its end after the unread
  // rest of a refused request has been dropped (linger()).
  enum class Next { serve, close, linger };

  // Bytes of a body held against the server's budget until the answer is written.
  struct BodyReservation {
    Impl* impl = nullptr;
    std::uint64_t bytes = 0;
    ~BodyReservation() {
      if (impl != nullptr) impl->body_bytes_held -= bytes;
    }
  };

  void set_state(ConnState s) {
    if (self_->state == ConnState::closing) return;
    self_->state = s;
    self_->since = std::chrono::steady_clock::now();
  }

  // An idle kept-alive connection until its next request starts; false when it ends instead.
  asio::awaitable<bool> await_request() {
    if (buffer_.size() == 0) {
      set_state(ConnState::idle);
      tcp_.expires_after(IDLE_LIMIT);
      const std::size_t n = co_await stream_.async_read_some(buffer_.prepare(IDLE_READ_BYTES),
                                                             asio::redirect_error(asio::use_awaitable, ec_));
      if (ec_) co_return false;
      buffer_.commit(n);
    }
    tcp_.expires_after(HEAD_DEADLINE);  // from the first byte of this request
    co_return true;
  }

  asio::awaitable<Next> serve_one() {
    set_state(ConnState::head);
    RequestContext rc;
    rc.request.remote_addr = remote_;
    Parser parser;
    limit_request_parser(parser);
    co_await http::async_read_header(stream_, buffer_, parser, asio::redirect_error(asio::use_awaitable, ec_));
    if (ec_) {
      const Next next = co_await head_failed(rc);
      co_return next;
    }
    HeadFacts facts = take_request_head(parser, rc.request);
    rc.keep_alive = parser.keep_alive();
    const Route& route = impl_.pipeline.route_of(rc.request.path);
    facts.max_body_bytes = route.endpoint != nullptr ? route.endpoint->max_body_bytes : MAX_BODY_BYTES;
    if (Refusal r = check_head(rc.request, facts, impl_.hosts)) {
      const Next next = co_await refuse(rc, r.status, r.reason);
      co_return next;
    }
    set_state(ConnState::busy);
    if (impl_.stopping) rc.keep_alive = false;
    if (!parser.is_done()) {
      const Next next = co_await serve_with_body(rc, parser, facts);
      co_return next;
    }
    // Without a body every step runs in one visit to a request thread.
    co_await impl_.on_request_thread(lane_of(rc, route), rc, [&] {
      impl_.pipeline.resolve(rc);
      if (!rc.done) impl_.pipeline.dispatch(rc);
      impl_.pipeline.finalize(rc);
    });
    const Next next = co_await after_answer(rc);
    co_return next;
  }

  // A peer that hangs up or stalls is dropped without an answer; a malformed head is refused.
  asio::awaitable<Next> head_failed(RequestContext& rc) {
    if (Refusal r = head_read_refusal(ec_)) {
      const Next next = co_await refuse(rc, r.status, r.reason);
      co_return next;
    }
    co_return Next::close;
  }

  static Lane lane_of(const RequestContext& rc, const Route& route) {
    const bool quick = rc.request.method == "OPTIONS" || route.endpoint == nullptr || route.endpoint->quick;
    return quick ? Lane::quick : Lane::handlers;
  }

  // The server's own refusal; the connection closes after it.
  asio::awaitable<Next> refuse(RequestContext& rc, int status, const std::string& why, bool retry_later = false) {
    rc.keep_alive = false;
    set_state(ConnState::busy);
    if (retry_later) rc.response.set_header("Retry-After", RETRY_AFTER_SECONDS);
    co_await impl_.on_request_thread(Lane::quick, rc, [&] { impl_.pipeline.refuse(rc, status, why); });
    const bool written = co_await write_answer(rc);
    co_return written ? Next::linger : Next::close;
  }

  asio::awaitable<Next> serve_with_body(RequestContext& rc, Parser& parser, const HeadFacts& facts) {
    // Tools of the resolved target and the method check, before the body is read.
    const Route& route = impl_.pipeline.route_of(rc.request.path);
    co_await impl_.on_request_thread(lane_of(rc, route), rc, [&] { impl_.pipeline.resolve(rc); });
    const bool expects_continue = beast::iequals(rc.request.get_header_value("Expect"), "100-continue");
    if (rc.done) {
      const Next next = co_await answer_early(rc, parser, expects_continue);
      co_return next;
    }
    const std::uint64_t expected = parser.content_length().value_or(facts.max_body_bytes);
    if (impl_.body_bytes_held + expected > BODY_BUDGET_BYTES) {
      const Next next = co_await refuse(rc, 503, "request bodies held past their budget", true);
      co_return next;
    }
    impl_.body_bytes_held += expected;
    const BodyReservation reservation{&impl_, expected};
    const std::optional<Next> refused = co_await read_body(rc, parser, facts, expects_continue);
    if (refused) co_return *refused;
    set_state(ConnState::busy);
    if (impl_.stopping) rc.keep_alive = false;
    co_await impl_.on_request_thread(lane_of(rc, route), rc, [&] {
      impl_.pipeline.dispatch(rc);
      impl_.pipeline.finalize(rc);
    });
    const Next next = co_await after_answer(rc);
    co_return next;
  }

  // The body into the request; what follows instead when the connection failed or the body was
  // refused.
  asio::awaitable<std::optional<Next>> read_body(RequestContext& rc, Parser& parser, const HeadFacts& facts,
                                                 bool expects_continue) {
    if (expects_continue) {
      static const std::string CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
      tcp_.expires_after(WRITE_DEADLINE);
      co_await asio::async_write(stream_, asio::buffer(CONTINUE), asio::redirect_error(asio::use_awaitable, ec_));
      if (ec_) co_return Next::close;
    }
    set_state(ConnState::body);
    parser.body_limit(facts.max_body_bytes);
    tcp_.expires_after(BODY_DEADLINE);
    co_await http::async_read(stream_, buffer_, parser, asio::redirect_error(asio::use_awaitable, ec_));
    if (Refusal r = body_read_refusal(ec_, parser)) {
      const Next next = co_await refuse(rc, r.status, r.reason);
      co_return next;
    }
    if (ec_) co_return Next::close;
    rc.request.body = std::move(parser.get().body());
    co_return std::nullopt;
  }

  // Refused or answered before the body was read: a small body is read and dropped after the
  // answer, so the connection stays usable; a larger or chunked one is never read. A client that
  // asked to continue sends no body after a refusal: nothing to drain then.
  asio::awaitable<Next> answer_early(RequestContext& rc, Parser& parser, bool expects_continue) {
    const bool drain =
        !expects_continue && parser.content_length() && *parser.content_length() <= MAX_DRAINED_BODY_BYTES;
    if (!drain || impl_.stopping) rc.keep_alive = false;
    co_await impl_.on_request_thread(Lane::quick, rc, [&] { impl_.pipeline.finalize(rc); });
    const bool written = co_await write_answer(rc);
    if (!written) co_return Next::close;
    if (!rc.keep_alive) co_return Next::linger;
    set_state(ConnState::body);
    tcp_.expires_after(BODY_DEADLINE);
    co_await http::async_read(stream_, buffer_, parser, asio::redirect_error(asio::use_awaitable, ec_));
    co_return ec_ ? Next::close : Next::serve;
  }

  asio::awaitable<Next> after_answer(RequestContext& rc) {
    const bool written = co_await write_answer(rc);
    if (!written) co_return Next::close;
    co_return rc.keep_alive ? Next::serve : Next::close;
  }

  // Writes the serialised answer in one write and logs it; false when the write failed.
  asio::awaitable<bool> write_answer(RequestContext& rc) {
    if (rc.wire.empty()) co_return false;
    error_code ec;
    tcp_.expires_after(WRITE_DEADLINE);
    co_await asio::async_write(stream_, asio::buffer(rc.wire), asio::redirect_error(asio::use_awaitable, ec));
    try {
      log::access(access_line(rc.request, rc.response, log::timestamp()));
    } catch (...) {
      // A log line is not worth a connection.
    }
    if (ec) ec_ = ec;
    co_return !ec;
  }

  asio::awaitable<void> finish(bool linger) {
    if (linger && self_->state != ConnState::closing) {
      co_await drop_unread();
    } else if constexpr (SECURE) {
      // The end of the connection: a TLS close_notify when the connection is still sound.
      if (self_->state != ConnState::closing && !ec_) {
        tcp_.expires_after(CLOSE_DEADLINE);
        co_await stream_.async_shutdown(asio::redirect_error(asio::use_awaitable, ec_));
      }
    }
    close_of(tcp_)();
  }

  // A close with unread data resets the connection, and the reset can destroy the refusal before
  // the peer has read it. So the answer is followed by our end of the stream, and what the peer
  // still sends is read and dropped, for a short time and a bounded amount.
  asio::awaitable<void> drop_unread() {
    set_state(ConnState::body);  // stop() and the eviction close it at once
    error_code ignored;
    tcp_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    tcp_.expires_after(LINGER_LIMIT);
    auto sink = std::make_unique<std::array<char, 16 * 1024>>();
    for (std::size_t dropped = 0; dropped < MAX_LINGER_BYTES;) {
      dropped += co_await tcp_.async_read_some(asio::buffer(*sink), asio::redirect_error(asio::use_awaitable, ec_));
      if (ec_) break;
    }
  }

  Impl& impl_;
  Stream& stream_;
  beast::tcp_stream& tcp_;
  ConnectionRef self_;
  std::string remote_;
  beast::flat_buffer buffer_{READ_BUFFER_BYTES};
  error_code ec_;  // the last failure of the connection
};

namespace {

// On a handshake thread, perhaps after others: a peer that has gone since it sent its hello is not
// worth a signature. `active` tells a close posted to this strand whether the stream is still here.
asio::awaitable<error_code> handshake(beast::ssl_stream<beast::tcp_stream>& stream, std::shared_ptr<bool> active) {
  error_code ec;
  const auto fd = static_cast<std::uintptr_t>(beast::get_lowest_layer(stream).socket().native_handle());
  if (peer_has_closed(fd)) {
    ec = asio::error::connection_reset;
  } else {
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  }
  *active = false;
  co_return ec;
}

}  // namespace

asio::awaitable<void> WebServer::Impl::serve_tls(std::unique_ptr<beast::tcp_stream> plain, ConnectionRef self,
                                                 std::string remote, SteadyTime deadline) {
  // The TLS state (some 40 KiB) is made once the client has sent its first byte, so that
  // connections which never start TLS cost a socket and little else.
  const bool started = co_await first_byte(*plain, deadline);
  if (!started || self->state == ConnState::closing ||
      peer_has_closed(static_cast<std::uintptr_t>(plain->socket().native_handle()))) {
    close_of (*plain)();
    end_connection(self);
    co_return;
  }
  evict_oldest_handshake();
  beast::ssl_stream<beast::tcp_stream> stream(std::move(*plain), *tls);
  beast::tcp_stream& layer = beast::get_lowest_layer(stream);
  // While the handshake runs on its strand, the stream is closed there too.
  auto strand = asio::make_strand(handshake_threads.context);
  auto active = std::make_shared<bool>(true);
  self->close = [strand, active, &layer] {
    asio::post(strand, [active, &layer] {
      if (*active) close_of(layer)();
    });
  };
  self->handshaking = true;
  layer.expires_at(deadline);
  auto work = asio::make_work_guard(events);
  const error_code ec = co_await asio::co_spawn(strand, handshake(stream, active), asio::use_awaitable);
  work.reset();
  self->handshaking = false;
  self->close = close_of(layer);
  if (ec || self->state == ConnState::closing || stopping) {
    close_of(layer)();
    end_connection(self);
    co_return;
  }
  ConnectionLoop<beast::ssl_stream<beast::tcp_stream>> loop(*this, stream, self, std::move(remote));
  co_await loop.run(deadline);
}

asio::awaitable<void> WebServer::Impl::serve_plain(std::unique_ptr<beast::tcp_stream> plain, ConnectionRef self,
                                                   std::string remote, SteadyTime deadline) {
  ConnectionLoop<beast::tcp_stream> loop(*this, *plain, self, std::move(remote));
  co_await loop.run(deadline);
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
  impl.pipeline.build(impl.tools, impl.endpoints, JsonLimits{});
  if (impl.config.ssl()) impl.tls = make_tls_context(impl.config);
  impl.bind();
  impl.started_once = true;
  impl.running = true;

  impl.handler_threads.start(REQUEST_THREADS, "HTTPS_REQ_", &impl, impl_);
  impl.quick_threads.start(QUICK_THREADS, "HTTPS_QUICK_", &impl, impl_);
  if (impl.tls) impl.handshake_threads.start(HANDSHAKE_THREADS, "HTTPS_TLS_", nullptr, impl_);
  asio::co_spawn(impl.events, impl.accept_loop(),
                 [](std::exception_ptr e) { log_failure(e, "The accept loop failed"); });
  {
    std::lock_guard<std::mutex> active(active_servers_mutex);
    ++active_servers;
  }
  impl.event_thread = std::thread([keep = impl_] { keep->run_events(); });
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

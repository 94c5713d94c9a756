// SPDX-License-Identifier: Apache-2.0
#include "sim/tls_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>

#include "core/text.hpp"
#include "core/thread_name.hpp"

namespace quildo::sim {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Socket waits are cut into slices of this length so that a stopping server is noticed quickly.
constexpr int SLICE_MS = 100;
// A request, or one read or write of it, that makes no progress for this long fails.
constexpr auto IO_TIMEOUT = std::chrono::seconds(30);
// An idle keep-alive connection is closed after this long.
constexpr auto KEEP_ALIVE_TIMEOUT = std::chrono::seconds(5);
// The TLS handshake must finish within this time, or the connection is closed unserved.
constexpr auto HANDSHAKE_TIMEOUT = std::chrono::seconds(10);
// Requests served per connection, both in the loop below and as httplib's keep-alive limit.
constexpr int KEEP_ALIVE_MAX = 100;
// At most this many head bytes are captured; longer heads are cut.
constexpr std::size_t MAX_HEAD = 64 * 1024;
// Size of each body read, and so the largest piece handed to a body sink at once.
constexpr std::size_t BODY_PIECE = 64 * 1024;

// A worker serves one connection at a time, so this per-thread pointer lets the pre-routing
// handler find the Connection of the request it is answering. process_and_close_socket sets it and
// clears it.
thread_local Connection* t_current = nullptr;

// Empties OpenSSL's error queue for this thread and joins its messages with "; ".
std::string openssl_error_text() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "unknown TLS error" : text;
}

// Deleter that lets unique_ptr free an SSL object.
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// Field values and chunk sizes without blanks around them (a read line may still end in CRLF).
std::string trim_field(std::string_view s) { return std::string(trim(s, " \t\r\n")); }

// Blocks SIGPIPE on the calling thread: a write to a socket that the peer (or a cut) closed then
// fails with EPIPE instead of ending the process.
void block_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Waits until `fd` is ready for `events`, in slices, giving up when `stopping` turns true or the
// deadline passes.
bool wait_fd(int fd, short events, SteadyClock::time_point deadline, const std::atomic<bool>& stopping) {
  // Each poll waits at most SLICE_MS, so a stop is seen within about 100 ms. EINTR and an empty
  // slice retry until the deadline. A result above 0 can also mean an error or hang-up, which the
  // next read or write then reports.
  while (!stopping.load()) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, SLICE_MS);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
    if (SteadyClock::now() >= deadline) return false;
  }
  return false;
}

// A fixed pool of named worker threads for httplib's connections.
class NamedThreadPool : public httplib::TaskQueue {
 public:
  // All n threads start at once and wait for jobs; the pool never grows.
  explicit NamedThreadPool(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      threads_.emplace_back([this] { _work(); });
    }
  }
  ~NamedThreadPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(jobs_mutex_);
      jobs_.push_back(std::move(fn));
    }
    jobs_cv_.notify_one();
  }

  // Workers finish every queued job before they return, since _work exits only when the queue is
  // empty. A second call from the destructor finds no joinable threads.
  void shutdown() override {
    {
      std::lock_guard lock(jobs_mutex_);
      shutdown_ = true;
    }
    jobs_cv_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void _work() {
    // SIGPIPE is blocked on each worker, since the workers write to sockets a peer may already
    // have closed.
    name_this_thread("SIM-HTTP");
    block_sigpipe();
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(jobs_mutex_);
        jobs_cv_.wait(lock, [this] { return shutdown_ || !jobs_.empty(); });
        // Reached empty only when shutdown_ is set, because of the wait predicate.
        if (jobs_.empty()) return;
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      fn();
    }
  }

  std::vector<std::thread> threads_;
  std::mutex jobs_mutex_;
  std::condition_variable jobs_cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by jobs_mutex_
  bool shutdown_ = false;                   // guarded by jobs_mutex_
};

}  // namespace

// The byte stream of one TLS connection. While a request head is being read it keeps a copy of
// the bytes (httplib reads the head one byte at a time, so the copy ends exactly at the blank
// line).
class TlsStream : public httplib::Stream {
 public:
  TlsStream(SSL* ssl, int fd, const std::atomic<bool>& stopping) : ssl_(ssl), fd_(fd), stopping_(stopping) {}

  // Bytes already decrypted inside OpenSSL do not show on the socket, so poll alone could wait for
  // data that is already there.
  bool is_readable() const override {
    return SSL_pending(ssl_) > 0 || wait_fd(fd_, POLLIN, SteadyClock::now() + IO_TIMEOUT, stopping_);
  }
  bool is_writable() const override {
    return !broken_ && wait_fd(fd_, POLLOUT, SteadyClock::now() + IO_TIMEOUT, stopping_);
  }

  // Each call has its own 30-second deadline. A close_notify from the peer returns 0 as end of
  // stream without marking the stream broken. Any other failure marks it broken, so later reads
  // and writes fail at once.
  ssize_t read(char* ptr, std::size_t size) override {
    if (broken_) return -1;
    const auto deadline = SteadyClock::now() + IO_TIMEOUT;
    for (;;) {
      ERR_clear_error();
      // SSL_read takes an int count, so larger requests are capped at INT_MAX.
      int n = SSL_read(ssl_, ptr, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
      if (n > 0) {
        _capture(ptr, static_cast<std::size_t>(n));
        return n;
      }
      int err = SSL_get_error(ssl_, n);
      if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && !stopping_.load() &&
          SteadyClock::now() < deadline) {
        continue;
      }
      if (err == SSL_ERROR_ZERO_RETURN) return 0;
      broken_ = true;
      return -1;
    }
  }

  // Writes all of `size` bytes or fails (httplib writes a head in one call and expects all of it).
  ssize_t write(const char* ptr, std::size_t size) override {
    if (broken_) return -1;
    std::size_t done = 0;
    auto deadline = SteadyClock::now() + IO_TIMEOUT;
    while (done < size) {
      ERR_clear_error();
      int n = SSL_write(ssl_, ptr + done, static_cast<int>(std::min<std::size_t>(size - done, 1 << 30)));
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        deadline = SteadyClock::now() + IO_TIMEOUT;
        continue;
      }
      int err = SSL_get_error(ssl_, n);
      if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && !stopping_.load() &&
          SteadyClock::now() < deadline) {
        continue;
      }
      broken_ = true;
      return -1;
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { _address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { _address(false, ip, port); }
  socket_t socket() const override { return fd_; }

  // Waits for the next request of a kept-alive connection.
  bool wait_next_request() const {
    // Like is_readable, but with the shorter keep-alive limit for an idle connection.
    if (SSL_pending(ssl_) > 0) return true;
    return wait_fd(fd_, POLLIN, SteadyClock::now() + KEEP_ALIVE_TIMEOUT, stopping_);
  }
  // Capture runs from here until the blank line, or until take_head.
  void start_capture() {
    head_.clear();
    capturing_ = true;
  }
  std::string take_head() {
    capturing_ = false;
    return std::move(head_);
  }
  bool broken() const { return broken_; }
  void mark_broken() { broken_ = true; }

 private:
  // Copies one byte at a time so it can stop right after the first CRLF CRLF.
  void _capture(const char* p, std::size_t n) {
    if (!capturing_) return;
    for (std::size_t i = 0; i < n && head_.size() < MAX_HEAD; ++i) {
      head_.push_back(p[i]);
      if (head_.size() >= 4 && head_.compare(head_.size() - 4, 4, "\r\n\r\n") == 0) {
        capturing_ = false;
        return;
      }
    }
  }

  // If the address cannot be read, ip and port keep their values; a family other than IPv4 or IPv6
  // gives "" and leaves port unchanged.
  void _address(bool remote, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int r = remote ? ::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len)
                   : ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    if (r != 0) return;
    char buf[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
      port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
      port = ntohs(a->sin6_port);
    }
    ip = buf;
  }

  SSL* ssl_;
  int fd_;
  const std::atomic<bool>& stopping_;
  bool broken_ = false;
  bool capturing_ = false;
  std::string head_;
};

// Connections require TLS 1.2 or later. The chain is loaded, then the key, and
// SSL_CTX_check_private_key makes sure the two match. The result is shared, so each connection
// keeps the context it started with after set_tls_context swaps it.
std::shared_ptr<SSL_CTX> make_tls_context(const std::filesystem::path& cert_chain, const std::filesystem::path& key) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) throw SimError("cannot create a TLS context: " + openssl_error_text());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert_chain.c_str()) != 1) {
    throw SimError("cannot load the certificate chain " + cert_chain.string() + ": " + openssl_error_text());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    throw SimError("cannot load the private key " + key.string() + ": " + openssl_error_text());
  }
  return ctx;
}

Connection::Connection(TlsStream& stream, int fd, const std::atomic<bool>& stopping)
    : stream_(stream), fd_(fd), stopping_(stopping) {}

Connection* current_connection() { return t_current; }

// Resets the per-request state so each request on a kept-alive connection starts clean.
void Connection::begin_request() {
  headers_.clear();
  request_line_.clear();
  body_done_ = false;
  body_bytes_ = 0;
}

// The first line is the request line. Each later "Name: value" line adds a header with its value
// trimmed but its name left as sent, so "Host:  a.example" gives ("Host", "a.example"). Lines
// without a colon are skipped, and parsing stops at the blank line.
void Connection::headers_received(std::string head) {
  std::string_view rest(head);
  bool first = true;
  while (!rest.empty()) {
    std::size_t eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
    if (first) {
      request_line_ = std::string(line);
      first = false;
      continue;
    }
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers_.emplace_back(std::string(line.substr(0, colon)), trim_field(line.substr(colon + 1)));
  }
}

// The handler reads the body straight from the TLS stream, around httplib. After one full read,
// body_done_ makes later calls return true at once. It returns false when the stream fails,
// framing is malformed or the sink returns false.
bool Connection::read_body(const httplib::Request& req, const std::function<bool(const char*, std::size_t)>& sink) {
  if (body_done_) return true;
  std::vector<char> buf(BODY_PIECE);
  // Reads exactly n bytes in pieces of up to BODY_PIECE and counts each in body_bytes_.
  auto read_exact = [&](std::uint64_t n, bool deliver) {
    while (n > 0) {
      ssize_t r = stream_.read(buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(n, buf.size())));
      if (r <= 0) return false;
      n -= static_cast<std::uint64_t>(r);
      body_bytes_ += static_cast<std::uint64_t>(r);
      if (deliver && !sink(buf.data(), static_cast<std::size_t>(r))) return false;
    }
    return true;
  };
  // Reads one byte at a time so nothing after the line is consumed. A line of 4096 bytes or more
  // without a newline fails, and a trailing CR is dropped.
  auto read_line = [&](std::string& line) {
    line.clear();
    char c;
    while (line.size() < 4096) {
      if (stream_.read(&c, 1) != 1) return false;
      if (c == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      line.push_back(c);
    }
    return false;
  };

  std::string te = req.get_header_value("Transfer-Encoding");
  if (te.find("chunked") != std::string::npos || te.find("Chunked") != std::string::npos) {
    std::string line;
    for (;;) {
      if (!read_line(line)) return false;
      // A chunk extension after ';' is dropped, so "1a;x=y" gives 26. At most 15 hex digits (60
      // bits) always fit in a uint64.
      std::string size_text = trim_field(line.substr(0, line.find(';')));
      if (size_text.empty() || size_text.size() > 15 ||
          size_text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return false;
      }
      std::uint64_t size = std::stoull(size_text, nullptr, 16);
      if (size == 0) break;
      if (!read_exact(size, true)) return false;
      // Each chunk's data must be followed by an empty line.
      if (!read_line(line) || !line.empty()) return false;
    }
    do {  // trailer lines up to the blank line
      if (!read_line(line)) return false;
    } while (!line.empty());
  } else if (req.has_header("Content-Length")) {
    std::string text = trim_field(req.get_header_value("Content-Length"));
    // 19 decimal digits stay below 2^64, so stoull cannot overflow.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    if (!read_exact(std::stoull(text), true)) return false;
  }
  // Without chunking and without Content-Length, the body is empty and counts as read.
  body_done_ = true;
  return true;
}

// Reads the rest of the body and discards it, so the next request starts at the right byte.
bool Connection::drain_body(const httplib::Request& req) {
  return read_body(req, [](const char*, std::size_t) { return true; });
}

// Breaks the stream and shuts the socket down without a TLS close_notify. The serve loop then sees
// a cut connection, ends it, and skips SSL_shutdown.
void Connection::cut() {
  if (cut_) return;
  cut_ = true;
  stream_.mark_broken();
  ::shutdown(fd_, SHUT_RDWR);
}

TlsServer::TlsServer(std::shared_ptr<SSL_CTX> tls, RequestHandler on_request, std::size_t threads)
    : tls_(std::move(tls)), on_request_(std::move(on_request)) {
  // httplib builds its connection pool through this factory; the workers are named and ignore
  // SIGPIPE.
  new_task_queue = [threads] { return new NamedThreadPool(threads); };
  set_keep_alive_max_count(KEEP_ALIVE_MAX);
  set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(KEEP_ALIVE_TIMEOUT).count());
  // Every request is answered here, before httplib's own routing: the handler reads the body
  // itself, so uploads stream to disk and nothing else touches the connection meanwhile.
  set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    Connection* conn = current_connection();
    // Without a current Connection there is no stream to read the body from, so the answer is 500.
    if (conn == nullptr) {
      res.status = 500;
      return HandlerResponse::Handled;
    }
    on_request_(req, res, *conn);
    return HandlerResponse::Handled;
  });
}

TlsServer::~TlsServer() { stop_serving(); }

// Port 0 binds any free port and returns the one chosen; otherwise the given port is returned.
int TlsServer::start(const std::string& host, int port) {
  int bound = port;
  if (port == 0) {
    bound = bind_to_any_port(host);
    if (bound <= 0) throw SimError("cannot bind an ephemeral port on " + host);
  } else if (!bind_to_port(host, port)) {
    throw SimError("cannot bind " + host + ":" + std::to_string(port));
  }
  // Cleared before the accept loop starts, so connections of this run are not treated as stopping.
  stopping_ = false;
  listener_ = std::thread([this] {
    name_this_thread("SIM-LISTEN");
    block_sigpipe();
    listen_after_bind();
  });
  // stop() only acts on a running server, so start() returns once the accept loop runs.
  const auto deadline = SteadyClock::now() + std::chrono::seconds(10);
  while (!is_running() && SteadyClock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!is_running()) {
    stop_serving();
    throw SimError("the server did not start");
  }
  return bound;
}

// Setting stopping_ ends every wait within one slice, and shutting the open sockets down wakes
// blocked reads at once.
void TlsServer::stop_serving() {
  stopping_ = true;
  {
    // Wake every connection now instead of at the end of its current wait slice.
    std::lock_guard lock(open_mutex_);
    for (socket_t sock : open_sockets_) ::shutdown(sock, SHUT_RDWR);
  }
  if (listener_.joinable()) {
    // The accept loop may be between binding and running; keep asking until it has ended.
    while (is_running() || svr_sock_ != INVALID_SOCKET) {
      stop();
      if (!is_running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    listener_.join();
  }
}

// Only connections accepted after this call use the new context.
void TlsServer::set_tls_context(std::shared_ptr<SSL_CTX> tls) {
  std::lock_guard lock(tls_mutex_);
  tls_ = std::move(tls);
}

std::shared_ptr<SSL_CTX> TlsServer::_tls() const {
  std::lock_guard lock(tls_mutex_);
  return tls_;
}

// Serves one accepted socket from handshake to close, in place of httplib's own handling. The
// socket is registered so stop_serving can shut it down.
bool TlsServer::process_and_close_socket(socket_t sock) {
  {
    std::lock_guard lock(open_mutex_);
    open_sockets_.insert(sock);
  }
  // 100-millisecond socket timeouts keep blocking calls short, so a stop is noticed quickly.
  timeval tv{0, SLICE_MS * 1000};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  std::shared_ptr<SSL_CTX> ctx = _tls();
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  bool handshake_ok = false;
  if (ssl && SSL_set_fd(ssl.get(), sock) == 1) {
    const auto deadline = SteadyClock::now() + HANDSHAKE_TIMEOUT;
    // Retries while OpenSSL wants more I/O, until the handshake succeeds, fails, stopping is set,
    // or HANDSHAKE_TIMEOUT passes.
    for (;;) {
      ERR_clear_error();
      int r = SSL_accept(ssl.get());
      if (r == 1) {
        handshake_ok = true;
        break;
      }
      int err = SSL_get_error(ssl.get(), r);
      if ((err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) || stopping_.load() ||
          SteadyClock::now() >= deadline) {
        break;
      }
    }
  }

  bool clean = false;
  if (handshake_ok) {
    TlsStream stream(ssl.get(), sock, stopping_);
    Connection conn(stream, sock, stopping_);
    // process_request runs the pre-routing handler on this same thread, so the handler sees this
    // Connection.
    t_current = &conn;
    // On the last allowed request, process_request is told to close the connection.
    for (int served = 0; served < KEEP_ALIVE_MAX && !stopping_.load(); ++served) {
      if (!stream.wait_next_request()) break;
      conn.begin_request();
      stream.start_capture();
      bool head_seen = false;
      bool expects_body = false;
      bool connection_closed = false;
      // Runs once httplib has parsed the head. Content-Length other than "0", or any
      // Transfer-Encoding, means a body follows; "Content-Length: 0" does not.
      bool ok = process_request(stream, served + 1 == KEEP_ALIVE_MAX, connection_closed, [&](httplib::Request&) {
        conn.headers_received(stream.take_head());
        head_seen = true;
        for (const auto& [name, value] : conn.headers()) {
          if ((ascii_iequals(name, "Content-Length") && trim_field(value) != "0") ||
              ascii_iequals(name, "Transfer-Encoding")) {
            expects_body = true;
          }
        }
      });
      // A request whose body was not read to its end leaves the connection unusable.
      if (!ok || connection_closed || !head_seen || conn.is_cut() || stream.broken() ||
          (expects_body && !conn.body_read())) {
        break;
      }
    }
    // close_notify is sent only when the connection was neither cut nor broken.
    clean = !conn.is_cut() && !stream.broken();
    t_current = nullptr;
  }
  if (clean) SSL_shutdown(ssl.get());
  {
    std::lock_guard lock(open_mutex_);
    // The socket leaves the set before close, so stop_serving cannot shut down a reused descriptor
    // number.
    open_sockets_.erase(sock);
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  // Always true: the socket is closed here in every case.
  return true;
}

}  // namespace quildo::sim

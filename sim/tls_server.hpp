// SPDX-License-Identifier: Apache-2.0
// TlsServer: a cpp-httplib server whose connections run over a TLS stream of our own, so that the
// simulator sees each request exactly as it came over the wire (header lines in their order, the
// raw request target) and can cut, stall or drain a connection at any byte.
//
// httplib parses requests and writes answers; every request goes to one handler (`on_request`),
// which reads any request body itself through the current Connection. Connections are served on
// a pool of named threads; stop() stops listening, breaks every open connection within about
// 100 ms and joins all threads.
//
// Thread safety: start() and stop() belong to one owner thread; set_tls_context() may be called
// from any thread (new connections use the new context). Handlers run on the pool's threads.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace quildo::sim {

// A failure of the simulator itself (certificate, port, storage).
class SimError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A server TLS context from a PEM certificate chain and its private key. Throws SimError.
std::shared_ptr<SSL_CTX> make_tls_context(const std::filesystem::path& cert_chain, const std::filesystem::path& key);

class TlsStream;

// The connection a handler is answering, valid on the serving thread during the handler.
class Connection {
 public:
  Connection(TlsStream& stream, int fd, const std::atomic<bool>& stopping);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The header lines of the current request, in the order received, names as sent.
  const HeaderList& headers() const { return headers_; }
  // The request line as received ("GET /x HTTP/1.1").
  const std::string& request_line() const { return request_line_; }

  // Reads the current request's body (Content-Length or chunked) into `sink`, in pieces of at
  // most 64 KiB. Returns false when the connection fails, the sink refuses a piece (the rest is
  // left unread) or the body is malformed. A second call reads nothing and returns true.
  bool read_body(const httplib::Request& req, const std::function<bool(const char*, std::size_t)>& sink);
  // Reads and discards whatever is left of the body.
  bool drain_body(const httplib::Request& req);
  bool body_read() const { return body_done_; }
  std::uint64_t body_bytes() const { return body_bytes_; }

  // Breaks the connection at once: no answer, no TLS close, the peer sees the socket end.
  void cut();
  bool is_cut() const { return cut_; }
  // True while the server is running; false once stop() began.
  bool server_running() const { return !stopping_.load(); }

 private:
  friend class TlsServer;
  void begin_request();
  void headers_received(std::string head);

  TlsStream& stream_;
  int fd_;
  const std::atomic<bool>& stopping_;
  HeaderList headers_;
  std::string request_line_;
  bool body_done_ = false;
  std::uint64_t body_bytes_ = 0;
  bool cut_ = false;
};

// The connection being served by the calling thread, or null outside a handler.
Connection* current_connection();

class TlsServer : public httplib::Server {
 public:
  using RequestHandler = std::function<void(const httplib::Request&, httplib::Response&, Connection&)>;

  TlsServer(std::shared_ptr<SSL_CTX> tls, RequestHandler on_request, std::size_t threads = 16);
  ~TlsServer() override;

  // Binds `host`:`port` (0: an ephemeral port) and serves on a thread named "SIM-LISTEN".
  // Returns the bound port; throws SimError when the port cannot be bound.
  int start(const std::string& host, int port);
  // Stops listening (new connections are refused), breaks open connections, joins every thread.
  void stop_serving();
  void set_tls_context(std::shared_ptr<SSL_CTX> tls);

 private:
  bool process_and_close_socket(socket_t sock) override;
  std::shared_ptr<SSL_CTX> _tls() const;

  mutable std::mutex tls_mutex_;
  std::shared_ptr<SSL_CTX> tls_;  // guarded by tls_mutex_
  std::mutex open_mutex_;
  std::set<socket_t> open_sockets_;  // connections being served; guarded by open_mutex_
  RequestHandler on_request_;
  std::atomic<bool> stopping_{false};
  std::thread listener_;
};

}  // namespace quildo::sim

// SPDX-License-Identifier: Apache-2.0
// The installed quildo executable against hostile clients on 127.0.0.1:9404: oversized and
// compressed bodies, endless heads, slow drips and idle crowds, unknown methods, pipelining and
// ambiguous framing. Each case asserts the refusal (status, default error body, Server header) and
// that the process stays small; the load cases measure a legitimate client at the same time.
// Counts and times are bounded: the suite runs in well under a minute.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "build_config.hpp"
#include "support/hello_spray.hpp"
#include "support/quildo_service.hpp"
#include "support/test_support.hpp"

namespace quildo::testing {
namespace {

using Clock = std::chrono::steady_clock;

const std::string HOST = build::LOCAL_HOSTNAME;
const std::string SERVER_HEADER = "VantrelQuildo/2.4.12.82";
const std::string ERROR_BODY =
    R"({"status": "failure", "errors": [{"code": "UNKNOWN_ERROR", "msg": "Encountered an unexpected error which prevented fulfilling the request"}]})";
// The idle service stays near 20 MiB; every case must leave it far below what one hostile request
// used to cost (hundreds of MiB).
// AddressSanitizer doubles live blocks with shadow memory and redzones, and keeps up to 256 MiB of
// freed blocks in its quarantine, which hundreds of TLS connections fill; the bound adds both so
// that the sanitizer run checks the same thing.
#if defined(__SANITIZE_ADDRESS__)
constexpr long PEAK_RSS_LIMIT_KIB = 2 * 128 * 1024 + 256 * 1024;
#else
constexpr long PEAK_RSS_LIMIT_KIB = 128 * 1024;
#endif

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct RawAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One client connection to 127.0.0.1:9404 that sends exactly the bytes it is given: TLS with the
// development CA and the local host name verified, or plain TCP (or TCP only, never starting TLS).
class RawConnection {
 public:
  enum class Mode { tls, plain, tcp_only };

  // `silent`: how long the connection stays silent between the connect and the TLS handshake.
  explicit RawConnection(Mode mode = Mode::tls, std::chrono::milliseconds silent = {}) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(9404);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return;
    int yes = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    if (mode != Mode::tls) {
      ok_ = true;
      return;
    }
    std::this_thread::sleep_for(silent);
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_load_verify_locations(ctx_.get(), dev_root_ca().c_str(), nullptr);
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), fd_);
    SSL_set_tlsext_host_name(ssl_.get(), HOST.c_str());
    SSL_set1_host(ssl_.get(), HOST.c_str());
    set_timeout(5);
    ok_ = SSL_connect(ssl_.get()) == 1;
    ERR_clear_error();
  }
  ~RawConnection() {
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool ok() const { return ok_; }

  bool send(std::string_view data) {
    while (!data.empty()) {
      const int n =
          ssl_ ? SSL_write(ssl_.get(), data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)))
               : static_cast<int>(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL));
      if (n <= 0) {
        ERR_clear_error();
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Whether answer bytes have arrived within `ms` (TLS records without application data, such as
  // session tickets, do not count).
  bool readable(int ms) {
    if (!pending_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    set_timeout(0.05);
    fill();
    return !pending_.empty();
  }

  // One answer: status line, headers and a Content-Length body; nullopt on close or time-out.
  std::optional<RawAnswer> read_answer(double seconds = 5) {
    set_timeout(seconds);
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    RawAnswer a;
    const std::string head = pending_.substr(0, end + 2);
    pending_.erase(0, end + 4);
    a.status = std::atoi(head.substr(9, 3).c_str());
    for (std::size_t pos = head.find("\r\n") + 2; pos < head.size();) {
      const std::size_t eol = head.find("\r\n", pos);
      const std::string line = head.substr(pos, eol - pos);
      pos = eol + 2;
      const std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      a.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    const std::size_t length = a.headers.count("content-length") ? std::stoul(a.headers["content-length"]) : 0;
    while (pending_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    a.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return a;
  }

  // Whether the server closes the connection within `seconds` (reading and dropping what comes).
  bool closed_within(double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < deadline) {
      set_timeout(std::chrono::duration<double>(deadline - Clock::now()).count());
      pending_.clear();
      char buf[4096];
      const int n = ssl_ ? SSL_read(ssl_.get(), buf, sizeof(buf)) : static_cast<int>(::recv(fd_, buf, sizeof(buf), 0));
      if (n > 0) continue;
      ERR_clear_error();
      if (n == 0) return true;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return true;
    }
    return false;
  }

 private:
  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };

  void set_timeout(double seconds) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6) + 1000;
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  }

  bool fill() {
    char buf[16384];
    const int n = ssl_ ? SSL_read(ssl_.get(), buf, sizeof(buf)) : static_cast<int>(::recv(fd_, buf, sizeof(buf), 0));
    if (n <= 0) {
      ERR_clear_error();
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool ok_ = false;
  std::unique_ptr<SSL_CTX, SslFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  std::string pending_;
};

std::string get_version(const std::string& extra = "") {
  return "GET /quildo/version HTTP/1.1\r\nHost: " + HOST + "\r\n" + extra + "\r\n";
}

// Connections that send a request head one line at a time, from a thread of their own.
class Drippers {
 public:
  Drippers(int count, std::chrono::milliseconds every) {
    for (int i = 0; i < count; ++i) {
      auto c = std::make_unique<RawConnection>();
      if (c->ok() && c->send("POST /quildo/terminate HTTP/1.1\r\nHost: " + HOST + "\r\n")) ++open_;
      conns_.push_back(std::move(c));
    }
    thread_ = std::thread([this, every] {
      for (int line = 0; !stop_; ++line) {
        for (auto& c : conns_) c->send("X-Drip-" + std::to_string(line) + ": x\r\n");
        for (auto waited = std::chrono::milliseconds(0); waited < every && !stop_;
             waited += std::chrono::milliseconds(10)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
    });
  }
  ~Drippers() {
    stop_ = true;
    thread_.join();
  }
  int open() const { return open_; }

 private:
  std::vector<std::unique_ptr<RawConnection>> conns_;
  std::atomic<bool> stop_{false};
  int open_ = 0;
  std::thread thread_;
};

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.start()) << service_.failure(); }

  // A legitimate /quildo/version over a new TLS connection: its time in ms, or -1 on failure.
  double timed_version() {
    const auto t0 = Clock::now();
    HttpAnswer a = service_.call("GET", "/quildo/version");
    return a.status == 200 ? ms_since(t0) : -1;
  }

  void expect_refusal(const std::optional<RawAnswer>& a, int status) {
    ASSERT_TRUE(a.has_value()) << "no answer";
    EXPECT_EQ(a->status, status);
    EXPECT_EQ(a->body, ERROR_BODY);
    EXPECT_EQ(a->headers.at("server"), SERVER_HEADER);
  }

  void expect_small_and_alive() {
    const long peak = peak_rss_kib(service_.pid());
    RecordProperty("peak_rss_kib", std::to_string(peak));
    EXPECT_LT(peak, PEAK_RSS_LIMIT_KIB);
    EXPECT_EQ(service_.call("GET", "/quildo/version").status, 200);
  }

  std::string access_log() { return read_file(service_.log_dir() / "access.log"); }

  QuildoService service_;
};

TEST_F(Hostile, OversizedCompressedAndEndlessRequestsAreRefusedUnread) {
  // A body announced with a Content-Encoding is never inflated: 415 before it is read.
  {
    SCOPED_TRACE("gzip body");
    RawConnection c;
    std::string gzip_bomb = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + std::string(300 * 1024, '\0');
    ASSERT_TRUE(c.send("POST /quildo/terminate HTTP/1.1\r\nHost: " + HOST +
                       "\r\nContent-Type: text/plain\r\nContent-Encoding: gzip\r\nContent-Length: " +
                       std::to_string(gzip_bomb.size()) + "\r\n\r\n"));
    c.send(gzip_bomb);
    expect_refusal(c.read_answer(), 415);
  }
  // 500 MB announced: 413 at once, and the connection closes instead of reading on.
  {
    SCOPED_TRACE("500 MB body");
    RawConnection c;
    const auto t0 = Clock::now();
    ASSERT_TRUE(c.send("POST /quildo/version HTTP/1.1\r\nHost: " + HOST +
                       "\r\nContent-Type: text/plain\r\nContent-Length: 500000000\r\n\r\n"));
    c.send(std::string(64 * 1024, 'x'));
    expect_refusal(c.read_answer(), 413);
    EXPECT_TRUE(c.closed_within(2));
    EXPECT_LT(ms_since(t0), 2000);
  }
  // A chunked body past 1 MiB to an endpoint that reads bodies: 413, and the handler never runs.
  {
    SCOPED_TRACE("chunked body");
    RawConnection c;
    ASSERT_TRUE(c.send("POST /quildo/terminate HTTP/1.1\r\nHost: " + HOST +
                       "\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"));
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'y') + "\r\n";
    for (int i = 0; i < 40 && !c.readable(0); ++i) c.send(chunk);
    expect_refusal(c.read_answer(), 413);
  }
  // 500,000 header lines: 431 after the first 16 KiB, the rest is never read.
  {
    SCOPED_TRACE("500,000 header lines");
    RawConnection c;
    ASSERT_TRUE(c.send("GET /quildo/version HTTP/1.1\r\nHost: " + HOST + "\r\n"));
    std::string lines;
    for (int i = 0; i < 5000; ++i) lines += "X-A: b\r\n";
    for (int i = 0; i < 100 && !c.readable(0); ++i) c.send(lines);
    expect_refusal(c.read_answer(), 431);
  }
  // Many short header lines in a small head.
  {
    SCOPED_TRACE("150 header lines");
    RawConnection c;
    std::string lines;
    for (int i = 0; i < 150; ++i) lines += "X-" + std::to_string(i) + ": b\r\n";
    ASSERT_TRUE(c.send(get_version(lines)));
    expect_refusal(c.read_answer(), 431);
  }
  expect_small_and_alive();
  ASSERT_EQ(service_.wait(0), std::nullopt) << "the service ended";
  const std::string log = access_log();
  for (const char* status : {"\" 415 ", "\" 413 ", "\" 431 "}) EXPECT_NE(log.find(status), std::string::npos) << status;
}

TEST_F(Hostile, StrictFramingAndMethods) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::string host = "Host: " + HOST + "\r\n";
  const std::vector<Case> cases = {
      {"unknown method on an endpoint", "PROPFIND /quildo/version HTTP/1.1\r\n" + host + "\r\n", 405},
      {"unknown method elsewhere", "MKCOL /nowhere HTTP/1.1\r\n" + host + "\r\n", 404},
      {"two Content-Length",
       "POST /quildo/terminate HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 1\r\n\r\nx", 400},
      {"Content-Length list", "POST /quildo/terminate HTTP/1.1\r\n" + host + "Content-Length: 1, 1\r\n\r\nx", 400},
      {"Content-Length and chunked",
       "POST /quildo/terminate HTTP/1.1\r\n" + host +
           "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"chunked and Content-Length",
       "POST /quildo/terminate HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
       400},
      {"bare LF", "GET /quildo/version HTTP/1.1\r\n" + host + "X-Bare: lf\nX-Next: y\r\n\r\n", 400},
      {"chunked with a parameter",
       "POST /quildo/terminate HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked;q=1\r\n\r\n0\r\n\r\n", 400},
      {"gzip then chunked",
       "POST /quildo/terminate HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"identity then chunked",
       "POST /quildo/terminate HTTP/1.1\r\n" + host + "Transfer-Encoding: identity, chunked\r\n\r\n0\r\n\r\n", 501},
      {"no Host", "GET /quildo/version HTTP/1.1\r\n\r\n", 400},
      {"two Host", "GET /quildo/version HTTP/1.1\r\n" + host + host + "\r\n", 400},
      {"foreign Host", "GET /quildo/version HTTP/1.1\r\nHost: rebound.example\r\n\r\n", 421},
      {"10 KiB Host", "GET /quildo/version HTTP/1.1\r\nHost: " + std::string(10 * 1024, 'h') + "\r\n\r\n", 421},
      {"foreign absolute target", "GET https://rebound.example/quildo/version HTTP/1.1\r\n" + host + "\r\n", 421},
      {"1,000 trailer lines",
       "POST /quildo/terminate HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n" +
           [] {
             std::string lines;
             for (int i = 0; i < 1000; ++i) lines += "X-T" + std::to_string(i) + ": t\r\n";
             return lines;
           }() +
           "\r\n",
       431},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawConnection c;
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send(k.request));
    expect_refusal(c.read_answer(), k.status);
    // Nothing after the refusal is read as a request of its own.
    if (k.status != 405 && k.status != 404) {
      EXPECT_TRUE(c.closed_within(2));
    }
  }

  // An unknown method keeps the connection: the next request gets its own answer, in order.
  RawConnection c;
  ASSERT_TRUE(c.send("PROPFIND /quildo/version HTTP/1.1\r\n" + host + "Depth: 1\r\n\r\n" + get_version()));
  expect_refusal(c.read_answer(), 405);
  std::optional<RawAnswer> next = c.read_answer();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->status, 200);

  // A target in absolute form that names this service is served like its path.
  ASSERT_TRUE(c.send("GET https://" + HOST + ":9404/quildo/version?x=1 HTTP/1.1\r\n" + host + "\r\n"));
  next = c.read_answer();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->status, 200);
  EXPECT_NE(next->body.find("\"quildo\""), std::string::npos) << next->body;
  EXPECT_EQ(service_.wait(0), std::nullopt);
}

TEST_F(Hostile, HeadDeadlineRunsFromTheAccept) {
  // Six silent seconds after the connect, then a TLS handshake and a head that never ends: the
  // connection closes ten seconds after the accept, not ten seconds after the first byte.
  const auto t0 = Clock::now();
  RawConnection c(RawConnection::Mode::tls, std::chrono::seconds(6));
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send("GET /quildo/version HTTP/1.1\r\nHost: " + HOST + "\r\n"));
  EXPECT_TRUE(c.closed_within(8));
  EXPECT_LT(ms_since(t0), 11000);
}

TEST_F(Hostile, PipelinedRequestsAreAnsweredInOrderWithoutStall) {
  RawConnection c;
  const auto t0 = Clock::now();
  ASSERT_TRUE(c.send(get_version() + "GET /nowhere HTTP/1.1\r\nHost: " + HOST + "\r\n\r\n" + get_version() +
                     "DELETE /quildo/version HTTP/1.1\r\nHost: " + HOST + "\r\n\r\n"));
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) {
    std::optional<RawAnswer> a = c.read_answer(2);
    ASSERT_TRUE(a.has_value()) << "answer " << i;
    statuses.push_back(a->status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 404, 200, 405}));
  EXPECT_LT(ms_since(t0), 1000);
}

TEST_F(Hostile, ChunkedBodyWithTrailerIsRead) {
  RawConnection c;
  ASSERT_TRUE(c.send("POST /quildo/terminate HTTP/1.1\r\nHost: " + HOST +
                     "\r\nContent-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "4\r\na=b&\r\n3\r\nc=d\r\n0\r\nX-Trailer: t\r\n\r\n"));
  std::optional<RawAnswer> a = c.read_answer();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, R"({"status": "success"})");
  EXPECT_EQ(service_.wait(5), std::optional<int>(0));
}

TEST_F(Hostile, LegitimateClientIsAnsweredWhileDrippersAndIdleConnectionsCrowd) {
  Drippers drippers(50, std::chrono::milliseconds(500));
  EXPECT_EQ(drippers.open(), 50);
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 1000; ++i) idle.push_back(std::make_unique<RawConnection>(RawConnection::Mode::tcp_only));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Ten legitimate requests, each over a new TLS connection. The median is held to 100 ms and
  // every one to 500 ms, so that one scheduling hiccup of a busy machine fails nothing while
  // starvation (seconds) always does.
  std::vector<double> times;
  for (int i = 0; i < 10; ++i) times.push_back(timed_version());
  std::string all;
  for (double t : times) all += std::to_string(static_cast<int>(t)) + " ";
  for (double t : times) {
    EXPECT_GE(t, 0) << "no answer; ms: " << all;
    EXPECT_LT(t, 500) << "ms: " << all;
  }
  std::sort(times.begin(), times.end());
  RecordProperty("version_ms", all);
  EXPECT_LT(times[times.size() / 2], 100) << "median ms; all: " << all;
  expect_small_and_alive();
}

// Legitimate /quildo/version requests, one after another over new TLS connections, while `busy`
// is true; their times in ms (-1: no answer).
std::vector<double> versions_while(const std::atomic<bool>& busy, const std::function<double()>& timed) {
  std::vector<double> times;
  while (busy) {
    times.push_back(timed());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return times;
}

std::string ms_list(const std::vector<double>& times) {
  std::string all;
  for (double t : times) all += std::to_string(static_cast<int>(t)) + " ";
  return all;
}

TEST_F(Hostile, PathologicalJsonBodiesAreAnsweredAtOnceAndStaySmall) {
  // Bodies of empty objects: a megabyte (past what the endpoint takes) and 60 KiB (within it, past
  // the number of values a body may hold). Eight of each at once.
  auto empty_objects = [](std::size_t bytes) {
    std::string body = R"({"tokens": [], "x": [{})";
    while (body.size() + 8 < bytes) body += ",{}";
    return body + "]}";
  };
  const std::string big = empty_objects(1024 * 1024);
  const std::string small = empty_objects(60 * 1024);
  std::atomic<bool> busy{true};
  auto legit = std::async(std::launch::async, [&] { return versions_while(busy, [this] { return timed_version(); }); });
  std::vector<std::future<std::pair<int, double>>> hostile;
  for (int i = 0; i < 16; ++i) {
    hostile.push_back(std::async(std::launch::async, [&, i] {
      const std::string& body = i % 2 == 0 ? big : small;
      RawConnection c;
      const auto t0 = Clock::now();
      c.send("POST /quildo/status HTTP/1.1\r\nHost: " + HOST +
             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
      c.send(body);
      std::optional<RawAnswer> a = c.read_answer(5);
      return std::make_pair(a ? a->status : 0, ms_since(t0));
    }));
  }
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i % 2 == 0 ? "1 MiB" : "60 KiB");
    const auto [status, ms] = hostile[static_cast<std::size_t>(i)].get();
    EXPECT_EQ(status, i % 2 == 0 ? 413 : 400);
    EXPECT_LT(ms, 1000);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  busy = false;
  std::vector<double> times = legit.get();
  RecordProperty("version_ms", ms_list(times));
  ASSERT_FALSE(times.empty());
  for (double t : times) EXPECT_GE(t, 0) << ms_list(times);
  std::sort(times.begin(), times.end());
  EXPECT_LT(times[times.size() / 2], 100) << "median ms; all: " << ms_list(times);
  expect_small_and_alive();
}

TEST_F(Hostile, AlmostCompleteBodiesOfManyConnectionsStayWithinTheBodyBudget) {
  // 500 connections each one byte short of the largest body the endpoint takes: together past the
  // budget for bodies, so the later ones are told to come back instead of being buffered.
  const std::size_t length = 64 * 1024;
  const std::string head = "POST /quildo/status HTTP/1.1\r\nHost: " + HOST +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
                           "\r\n\r\n";
  const std::string almost(length - 1, ' ');
  std::vector<std::unique_ptr<RawConnection>> holders;
  for (int i = 0; i < 500; ++i) {
    auto c = std::make_unique<RawConnection>();
    if (c->ok()) c->send(head + almost);
    holders.push_back(std::move(c));
  }
  std::vector<double> times;
  for (int i = 0; i < 10; ++i) times.push_back(timed_version());
  for (double t : times) {
    EXPECT_GE(t, 0) << ms_list(times);
    EXPECT_LT(t, 1000) << ms_list(times);
  }
  std::sort(times.begin(), times.end());
  EXPECT_LT(times[times.size() / 2], 100) << "median ms; all: " << ms_list(times);
  RecordProperty("version_ms", ms_list(times));
  int told_to_retry = 0;
  for (auto& c : holders) {
    if (!c->readable(0)) continue;
    std::optional<RawAnswer> a = c->read_answer(1);
    if (a && a->status == 503 && a->headers.count("retry-after") > 0) ++told_to_retry;
  }
  EXPECT_GT(told_to_retry, 0);
  expect_small_and_alive();
}

TEST_F(Hostile, AbandonedClientHelloSprayLeavesTheLegitimateClientAnswered) {
  std::vector<double> during;
  int sprayed = 0;
  {
    // 500 hellos a second for three seconds, each on a connection closed right after it.
    HelloSpray spray(9404, HOST, 500, std::chrono::seconds(3));
    while (spray.running()) {
      during.push_back(timed_version());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    sprayed = spray.sent();
  }
  RecordProperty("sprayed", std::to_string(sprayed));
  RecordProperty("version_ms_during", ms_list(during));
  EXPECT_GT(sprayed, 1000);
  ASSERT_FALSE(during.empty());
  for (double t : during) {
    EXPECT_GE(t, 0) << ms_list(during);
    EXPECT_LT(t, 1000) << ms_list(during);
  }
  std::vector<double> after;
  for (int i = 0; i < 5; ++i) after.push_back(timed_version());
  RecordProperty("version_ms_after", ms_list(after));
  for (double t : after) {
    EXPECT_GE(t, 0) << ms_list(after);
    EXPECT_LT(t, 1000) << ms_list(after);
  }
  expect_small_and_alive();
}

TEST(HostileFetch, TerminateEndsWithinTwoSecondsWhileAStatementFetchHangsWithCallersWaiting) {
  SilentListener silent;  // accepts the statement fetch and never answers
  QuildoService service;
  ASSERT_TRUE(service.start(true, {{"QUILDO_TEST_CA_FILE", dev_root_ca().string()},
                                   {"QUILDO_TEST_SIGNATURE_PORT", std::to_string(silent.port())}}))
      << service.failure();
  std::vector<std::future<HttpAnswer>> callers;
  for (int i = 0; i < 3; ++i) {
    callers.push_back(std::async(std::launch::async, [&] {
      return service.call("GET", "/quildo/version", {{"Origin", "https://127.0.0.1"}});
    }));
  }
  ASSERT_TRUE(eventually([&] { return silent.connections() >= 1; }, 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the other callers join the fetch
  const auto t0 = Clock::now();
  HttpAnswer a = service.call("POST", "/quildo/terminate");
  EXPECT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(service.wait(2), std::optional<int>(0)) << "still running after terminate";
  EXPECT_LT(ms_since(t0), 2000);
  for (auto& c : callers) c.get();
}

TEST_F(Hostile, TerminateEndsTheProcessWithinTwoSecondsWhileClientsDrip) {
  Drippers drippers(50, std::chrono::milliseconds(500));
  // Connections halfway through a body, and kept-alive ones waiting for their next request.
  std::vector<std::unique_ptr<RawConnection>> others;
  for (int i = 0; i < 10; ++i) {
    auto c = std::make_unique<RawConnection>();
    c->send("POST /quildo/terminate HTTP/1.1\r\nHost: " + HOST + "\r\nContent-Length: 1000\r\n\r\nabc");
    others.push_back(std::move(c));
    auto k = std::make_unique<RawConnection>();
    k->send(get_version());
    k->read_answer();
    others.push_back(std::move(k));
  }
  const auto t0 = Clock::now();
  HttpAnswer a = service_.call("POST", "/quildo/terminate");
  EXPECT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(service_.wait(2), std::optional<int>(0)) << "still running after terminate";
  EXPECT_LT(ms_since(t0), 2000);
}

}  // namespace
}  // namespace quildo::testing

// SPDX-License-Identifier: Apache-2.0
#include "web/server.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "build_config.hpp"
#include "core/log.hpp"
#include "support/test_support.hpp"
#include "web/response.hpp"

namespace quildo {
namespace {

using nlohmann::ordered_json;

// The exact Server header value each answer is expected to carry, and only once, whether it is a
// success, an error, a redirect or a 204 produced by a tool.
const std::string SERVER_HEADER = "VantrelQuildo/2.4.12.82";
// The one body expected for every status of 400 and above, whatever caused it. It holds none of
// the exception's text. Its length is also the byte count the access log must show for a 404.
const std::string ERROR_BODY =
    R"({"status": "failure", "errors": [{"code": "UNKNOWN_ERROR", "msg": "Encountered an unexpected error which prevented fulfilling the request"}]})";

// The outcome of one TestClient request. A status of 0 with a non-empty error means curl got no
// HTTP answer, for example a refused connection or a failed TLS handshake, and tests use status 0
// as "nothing is listening".
struct Answer {
  int status = 0;  // 0: no answer
  std::string error;
  // A multimap keeps repeated headers, so counting "server" can catch a duplicated header. Lookups
  // must use lower-case names because on_header lowers them.
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  // Filled from CURLINFO_NUM_CONNECTS, so 0 means the request went over a connection kept alive
  // from an earlier request.
  long new_connections = 0;

  // Returns the first value stored for the lower-case name, or an empty string. A missing header
  // and an empty one look the same here, which is why has_header exists.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
};

// An HTTPS (or HTTP) client over one libcurl handle, so that connections are kept alive between
// requests; verification is on against the development root CA.
class TestClient {
 public:
  // One easy handle, freed by curl_easy_cleanup through the unique_ptr. The resolve entry maps
  // LOCAL_HOSTNAME on this port to loopback, so the URL keeps the certificate's host name while
  // the connection goes to 127.0.0.1.
  TestClient(int port, bool tls) : port_(port), tls_(tls), curl_(curl_easy_init(), &curl_easy_cleanup) {
    resolve_ = curl_slist_append(
        nullptr, (std::string(build::LOCAL_HOSTNAME) + ":" + std::to_string(port) + ":127.0.0.1").c_str());
  }
  // Only the resolve list is freed here. The handle goes with curl_ after this body runs.
  ~TestClient() { curl_slist_free_all(resolve_); }

  // Each call resets the options on the same handle but keeps its connection cache. A second
  // request can therefore reuse the connection, while options such as NOBODY or POSTFIELDS from
  // the previous call do not carry over.
  Answer request(const std::string& method, const std::string& target, const std::optional<std::string>& body = {},
                 const std::vector<std::string>& headers = {}) {
    CURL* c = curl_.get();
    curl_easy_reset(c);
    Answer answer;
    const std::string url = std::string(tls_ ? "https://" : "http://") + std::string(build::LOCAL_HOSTNAME) + ":" +
                            std::to_string(port_) + target;
    // The extra request headers are built per call and freed right after the transfer.
    curl_slist* header_list = nullptr;
    for (const std::string& h : headers) header_list = curl_slist_append(header_list, h.c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_RESOLVE, resolve_);
    // CUSTOMREQUEST sends the method string verbatim, which is how PUT, DELETE, TRACE and OPTIONS
    // reach the server.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    // Without NOBODY, curl would wait for a HEAD body matching the Content-Length and time out.
    if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    // An empty string still sets a body of size 0, which sends Content-Length: 0. No body at all
    // sends none, which the bodiless PUT case depends on.
    if (body) {
      // POSTFIELDS points at the caller's string. That string lives through the whole perform
      // call.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    }
    if (header_list != nullptr) curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list);
    // Peer verification against the development root CA, plus VERIFYHOST 2, requires the
    // certificate to match LOCAL_HOSTNAME.
    curl_easy_setopt(c, CURLOPT_CAINFO, testing::dev_root_ca().c_str());
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // The 20 s timeout keeps a hung server from blocking the test forever. NOSIGNAL keeps curl
    // from using signals for timeouts, which matters because several tests run clients on other
    // threads.
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // The callbacks write straight into this call's Answer, so nothing is shared between requests.
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &TestClient::on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &TestClient::on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer.headers);
    // On failure, only error is set and status stays 0. No info is read from a transfer that did
    // not complete.
    const CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(header_list);
    if (rc != CURLE_OK) {
      answer.error = curl_easy_strerror(rc);
      return answer;
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &answer.new_connections);
    answer.status = static_cast<int>(status);
    return answer;
  }

 private:
  // Returning fewer bytes than were given would make curl abort the transfer with a write error,
  // so it always returns size * n.
  static size_t on_body(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
  }
  // Called once per header line, including the status line and the empty line that ends the
  // headers. Both lack a colon and are skipped. For example, "Server: X\r\n" becomes ("server",
  // "X"): the name is lowered, leading blanks and the CR/LF are stripped, and trailing spaces are
  // kept.
  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    std::string line(data, size * n);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
      static_cast<std::multimap<std::string, std::string>*>(user)->emplace(name, value);
    }
    return size * n;
  }

  int port_;
  bool tls_;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl_;
  curl_slist* resolve_ = nullptr;
};

// A plain TCP connection to the server that sends exactly the bytes it is given.
class RawSocket {
 public:
  // A plain TCP connection to loopback with no TLS. It lets tests send malformed, partial or
  // pipelined bytes that curl would never send. connected_ stays false if either the socket or the
  // connect fails.
  explicit RawSocket(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    // The 5 s receive timeout bounds every later recv, so read_to_close returns after 5 s of
    // silence even if the server never closes.
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Copies would close the same descriptor twice.
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would end
  // the test process. A partial send counts as failure.
  bool send(const std::string& data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // Whether the server has closed the connection, or closes it within 1 s, without sending more.
  bool closed_by_server() {
    // Shortens the timeout to 1 s, and it stays shortened for later reads. recv returns 0 on an
    // orderly close, or fails with ECONNRESET on a reset. Any data received, or a timeout, gives
    // false.
    timeval tv{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buf[1];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  // Everything the server sends until it closes the connection (or 5 s pass).
  std::string read_to_close() {
    std::string out;
    char buf[4096];
    // Ends on 0 (the peer closed) or on any error, including the 5 s timeout.
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof(buf), 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Uses the provisioned development certificate and key. Port 0 lets the system pick a free port,
// which tests read back through port().
ServerConfig tls_config() {
  ServerConfig config =
      get_server_config(testing::dev_provisioned_dir() / "cert.txt", testing::dev_provisioned_dir() / "pkey.txt");
  config.port = 0;
  return config;
}

ToolSpec make_tool(std::string name, ToolPoint point, int priority, Tool tool) {
  return ToolSpec{std::move(name), point, priority, std::move(tool)};
}

// Each test gets its own log directory, so error.log and access.log hold only that test's lines.
class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override { log::init(logs_.path(), log::LEVEL_DEBUG, /*capture_stderr=*/false); }
  // The server is stopped before the log shuts down so that no request thread writes to a closed
  // log. Several tests stop the server themselves, so stop runs a second time here.
  void TearDown() override {
    if (server_) server_->stop();
    server_.reset();
    log::shutdown();
  }

  // A server with the "tamper" tool and a few test endpoints; `extra` adds more before start.
  WebServer& start(const ServerConfig& config = tls_config(), const std::function<void(WebServer&)>& extra = {}) {
    server_ = std::make_unique<WebServer>(config);
    server_->add_tool(tamper_tool());
    server_->add_endpoint(Endpoint{"/t/ok", {"GET"}, [](Exchange& e) { e.answer_json(SUCCESS_DICTIONARY); }});
    // The exception text must not reach the client; the error-log test looks for it in the log
    // instead.
    server_->add_endpoint(Endpoint{
        "/t/boom", {"GET"}, [](Exchange&) -> void { throw std::runtime_error("secret detail of the failure"); }});
    // Even an HttpStatusError's own text is expected to be replaced by the default error body.
    server_->add_endpoint(Endpoint{
        "/t/missing", {"GET"}, [](Exchange&) -> void { throw HttpStatusError(404, "own text of the error"); }});
    // json_in makes the server decode the body before the handler runs. e.json() is empty when
    // there was no body, which yields "echo": null.
    server_->add_endpoint(Endpoint{"/t/json",
                                   {"POST"},
                                   [](Exchange& e) {
                                     ordered_json answer = SUCCESS_DICTIONARY;
                                     answer["echo"] = e.json() ? *e.json() : ordered_json(nullptr);
                                     e.answer_json(answer);
                                   },
                                   /*json_in=*/true});
    // "force" may come from the query string or a form body, and an absent parameter yields null.
    server_->add_endpoint(Endpoint{"/t/param", {"GET", "POST"}, [](Exchange& e) {
                                     ordered_json answer = SUCCESS_DICTIONARY;
                                     auto force = e.param("force");
                                     answer["force"] = force ? ordered_json(*force) : ordered_json(nullptr);
                                     e.answer_json(answer);
                                   }});
    // The Location value keeps its %23 encoded, as JsonAnswersAndRedirects checks.
    server_->add_endpoint(Endpoint{
        "/t/redirect", {"GET"}, [](Exchange& e) { e.redirect("https://cloud.example/app/index.do%23files"); }});
    // Extra registrations must come before start, since adding an endpoint to a running server
    // throws.
    if (extra) extra(*server_);
    server_->start();
    return *server_;
  }

  // Each call makes a new client, so each gets its own connection.
  TestClient client(bool tls = true) { return TestClient(server_->port(), tls); }

  std::string error_log() { return testing::read_file(logs_ / "error.log"); }
  std::string access_log() { return testing::read_file(logs_ / "access.log"); }

  testing::TempDir logs_;
  std::unique_ptr<WebServer> server_;
};

// One client sends every case in turn, so each error answer must also leave the kept-alive
// connection usable for the next case.
TEST_F(WebServerTest, EveryAnswerCarriesServerHeaderAndErrorsTheDefaultBody) {
  start();
  ASSERT_TRUE(server_->ssl());
  ASSERT_GT(server_->port(), 0);
  struct Case {
    const char* method;
    const char* target;
    std::optional<std::string> body;
    std::vector<std::string> headers;
    int status;
  };
  // The 405 rows cover every method the endpoint does not list, including HEAD and TRACE. The 400
  // rows cover malformed JSON, a string with a non-UTF-8 byte, and a balanced array nested 200
  // deep. The 415 row is a JSON endpoint sent text/plain.
  const std::vector<Case> cases = {
      {"GET", "/t/ok", {}, {}, 200},
      {"GET", "/t/ok?ignored=1", {}, {}, 200},
      {"GET", "/nowhere", {}, {}, 404},
      {"POST", "/nowhere", std::string("x=1"), {}, 404},
      {"POST", "/t/ok", std::string("{}"), {"Content-Type: application/json"}, 405},
      {"PUT", "/t/ok", std::string("abc"), {}, 405},
      {"DELETE", "/t/ok", {}, {}, 405},
      {"PUT", "/t/ok", {}, {}, 405},  // no Content-Length: no body, nothing to wait for
      {"HEAD", "/t/ok", {}, {}, 405},
      {"TRACE", "/t/ok", {}, {}, 405},
      {"GET", "/t/boom", {}, {}, 500},
      {"GET", "/t/missing", {}, {}, 404},
      {"POST", "/t/json", std::string("{not json"), {"Content-Type: application/json"}, 400},
      {"POST", "/t/json", std::string("\"\xff\""), {"Content-Type: application/json"}, 400},
      {"POST", "/t/json", std::string("{}"), {"Content-Type: text/plain"}, 415},
      {"POST", "/t/json", std::string(200, '[') + std::string(200, ']'), {"Content-Type: application/json"}, 400},
      {"GET", "/t/redirect", {}, {}, 302},
  };
  TestClient c = client();
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.target);
    Answer a = c.request(k.method, k.target, k.body, k.headers);
    // An assertion rather than an expectation, so one transport failure stops the loop instead of
    // reporting status 0 for every later case.
    ASSERT_EQ(a.error, "");
    EXPECT_EQ(a.status, k.status);
    EXPECT_EQ(a.header("server"), SERVER_HEADER);
    // Checks that no path, error or tool adds a second Server header.
    EXPECT_EQ(a.headers.count("server"), 1u);
    if (k.status >= 400) {
      EXPECT_EQ(a.header("content-type"), "application/json");
      // curl reads no body for HEAD, so only the content type can be checked.
      if (std::string(k.method) != "HEAD") {
        EXPECT_EQ(a.body, ERROR_BODY);
      }
    }
  }
}

TEST_F(WebServerTest, JsonAnswersAndRedirects) {
  start();
  TestClient c = client();
  Answer ok = c.request("GET", "/t/ok");
  // 21 bytes exactly. This is the Content-Length and access-log size that other tests expect for
  // /t/ok.
  EXPECT_EQ(ok.body, R"({"status": "success"})");
  EXPECT_EQ(ok.header("content-type"), "application/json");

  Answer echo = c.request("POST", "/t/json", std::string(R"({"b": [1, 2], "a": "\u00e9"})"),
                          {"Content-Type: application/json; charset=utf-8"});
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(echo.body, R"({"status": "success", "echo": {"b": [1, 2], "a": "\u00e9"}})");

  // No body: nothing decoded, the handler (or a validation tool) decides.
  Answer empty = c.request("POST", "/t/json", std::string(), {"Content-Type: application/json"});
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"status": "success", "echo": null})");

  Answer redirect = c.request("GET", "/t/redirect");
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.header("location"), "https://cloud.example/app/index.do%23files");
}

TEST_F(WebServerTest, ParametersFromQueryAndFormBody) {
  start();
  TestClient c = client();
  struct Case {
    const char* method;
    const char* target;
    std::optional<std::string> body;
    std::vector<std::string> headers;
    const char* expected;
  };
  // The cases expect these results: "false" stays a string, not a boolean; "force=" gives an empty
  // string rather than null; an absent parameter gives null; a form body is read on POST; and with
  // both a query and a form body, the query's force=q is returned.
  const std::vector<Case> cases = {
      {"GET", "/t/param?force=false", {}, {}, R"("false")"},
      {"GET", "/t/param?force=", {}, {}, R"("")"},
      {"GET", "/t/param", {}, {}, "null"},
      {"POST", "/t/param", std::string("force=1"), {"Content-Type: application/x-www-form-urlencoded"}, R"("1")"},
      {"POST",
       "/t/param?force=q",
       std::string("other=1"),
       {"Content-Type: application/x-www-form-urlencoded"},
       R"("q")"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.target);
    Answer a = c.request(k.method, k.target, k.body, k.headers);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, std::string(R"({"status": "success", "force": )") + k.expected + "}");
  }
}

// The client sees only status 500. The error log must hold the request line, a traceback, and the
// exception type with its message.
TEST_F(WebServerTest, UnexpectedErrorIsLoggedWithTracebackButNeverAnswered) {
  start();
  Answer a = client().request("GET", "/t/boom");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body.find("secret detail"), std::string::npos);
  const std::string log = error_log();
  EXPECT_NE(log.find("ERROR"), std::string::npos);
  EXPECT_NE(log.find("GET /t/boom"), std::string::npos);
  EXPECT_NE(log.find("Traceback"), std::string::npos);
  EXPECT_NE(log.find("std::runtime_error: secret detail of the failure"), std::string::npos);
}

// The trace is locked because tools and handlers run on server threads while the test thread reads
// it.
TEST_F(WebServerTest, ToolsRunByPointAndPriority) {
  std::mutex trace_mutex;
  std::vector<std::string> trace;  // guarded by trace_mutex
  auto note = [&](std::string s) {
    std::lock_guard<std::mutex> lock(trace_mutex);
    trace.push_back(std::move(s));
  };
  start(tls_config(), [&](WebServer& s) {
    s.add_tool(make_tool("r60", ToolPoint::on_resolve, 60, [&](Exchange& e) {
      // The body is not read yet at this point.
      note("resolve60 body=" + std::to_string(e.request().body.size()));
    }));
    s.add_tool(make_tool("r40", ToolPoint::on_resolve, 40, [&](Exchange&) { note("resolve40"); }));
    // Replaces the decoded JSON, so the handler sees {"replaced": true} instead of the client's
    // body.
    s.add_tool(make_tool("h50", ToolPoint::before_handler, 50, [&](Exchange& e) {
      note("handler50 json=" + (e.json() ? e.json()->dump() : std::string("none")));
      e.set_json(ordered_json{{"replaced", true}});
    }));
    s.add_tool(make_tool("f10", ToolPoint::before_finalize, 10,
                         [&](Exchange& e) { note("finalize10 status=" + std::to_string(e.response().status)); }));
    s.add_endpoint(Endpoint{"/t/tools",
                            {"POST"},
                            [&](Exchange& e) {
                              note("handler json=" + e.json()->dump());
                              e.answer_json(SUCCESS_DICTIONARY);
                            },
                            true,
                            {make_tool("own20", ToolPoint::before_handler, 20, [&](Exchange&) { note("own20"); }),
                             make_tool("own50", ToolPoint::before_handler, 50, [&](Exchange&) { note("own50"); })}});
  });
  TestClient c = client();
  Answer a = c.request("POST", "/t/tools", std::string(R"({"k": 1})"), {"Content-Type: application/json"});
  EXPECT_EQ(a.status, 200);
  {
    std::lock_guard<std::mutex> lock(trace_mutex);
    // Expected order: on_resolve by ascending priority (40, 60); then before_handler tools from
    // the server and from the endpoint merged by priority, where at equal priority 50 the server's
    // h50 precedes the endpoint's own50; then the handler; then before_finalize with the final
    // status.
    EXPECT_EQ(trace, (std::vector<std::string>{"resolve40", "resolve60 body=0", "own20", R"(handler50 json={"k":1})",
                                               "own50", R"(handler json={"replaced":true})", "finalize10 status=200"}));
    trace.clear();
  }

  // A wrong method: on_resolve tools run, then the method check refuses before any other tool.
  Answer refused = c.request("GET", "/t/tools");
  EXPECT_EQ(refused.status, 405);
  {
    std::lock_guard<std::mutex> lock(trace_mutex);
    EXPECT_EQ(trace, (std::vector<std::string>{"resolve40", "resolve60 body=0", "finalize10 status=405"}));
    trace.clear();
  }

  // An unknown path gets the tools for every request only.
  Answer unknown = c.request("GET", "/t/none");
  EXPECT_EQ(unknown.status, 404);
  std::lock_guard<std::mutex> lock(trace_mutex);
  EXPECT_EQ(trace, (std::vector<std::string>{"resolve40", "resolve60 body=0", "finalize10 status=404"}));
}

// The counters are atomic because the handler and the tools run on server threads.
TEST_F(WebServerTest, ToolMayAnswerItselfOrRefuseWithAStatus) {
  std::atomic<int> handler_runs{0};
  std::atomic<int> late_tool_runs{0};
  start(tls_config(), [&](WebServer& s) {
    // Like a cross-origin hook: answers preflights itself and marks every request.
    s.add_tool(make_tool("preflight", ToolPoint::on_resolve, 40, [](Exchange& e) {
      e.response().set_header("Access-Control-Allow-Origin", "https://cloud.example");
      if (e.method() == "OPTIONS") {
        e.response().headers.erase("Content-Type");
        e.response().set_header("Access-Control-Max-Age", "2592000");
        e.response().status = 204;
        e.finish();
      }
    }));
    s.add_tool(make_tool("refuse", ToolPoint::on_resolve, 45, [](Exchange& e) {
      // Turns the X-Refuse header's number into the answer status through an HttpStatusError.
      if (e.header("X-Refuse")) throw HttpStatusError(std::stoi(*e.header("X-Refuse")), "refused by a tool");
    }));
    s.add_tool(make_tool("late", ToolPoint::before_handler, 50, [&](Exchange&) { ++late_tool_runs; }));
    s.add_endpoint(Endpoint{"/t/count", {"POST"}, [&](Exchange& e) {
                              ++handler_runs;
                              e.answer_json(SUCCESS_DICTIONARY);
                            }});
  });
  TestClient c = client();

  // /t/count allows only POST, yet OPTIONS gets 204, because the tool finishes the exchange before
  // the method check.
  Answer preflight = c.request("OPTIONS", "/t/count");
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.body, "");
  EXPECT_FALSE(preflight.has_header("content-type"));
  EXPECT_EQ(preflight.header("access-control-max-age"), "2592000");
  EXPECT_EQ(preflight.header("server"), SERVER_HEADER);
  EXPECT_EQ(handler_runs.load(), 0);
  EXPECT_EQ(late_tool_runs.load(), 0);

  // A refusal keeps the headers tools set, carries the default body, and the request's body is
  // still consumed: the kept-alive connection serves the next request.
  Answer refused = c.request("POST", "/t/count", std::string(R"({"a": 1})"), {"X-Refuse: 400"});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, ERROR_BODY);
  EXPECT_EQ(refused.header("access-control-allow-origin"), "https://cloud.example");
  EXPECT_EQ(refused.header("server"), SERVER_HEADER);
  EXPECT_EQ(handler_runs.load(), 0);

  // A new_connections of 0 proves the refused request's body was drained, since otherwise its
  // bytes would have broken this next request.
  Answer next = c.request("POST", "/t/count", std::string("{}"));
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.new_connections, 0) << "the connection was not kept";
  EXPECT_EQ(next.header("access-control-allow-origin"), "https://cloud.example");
  EXPECT_EQ(handler_runs.load(), 1);
  EXPECT_EQ(late_tool_runs.load(), 1);

  // A status outside the HTTP range becomes 500.
  Answer odd = c.request("GET", "/t/count", {}, {"X-Refuse: 9999"});
  EXPECT_EQ(odd.status, 500);
}

// An endpoint that does not list OPTIONS still answers it: 204, with Allow giving its methods in
// registration order plus OPTIONS. No handler runs.
TEST_F(WebServerTest, OptionsWithoutToolAnswersAllowAndRunsNoHandler) {
  std::atomic<int> handler_runs{0};
  start(tls_config(), [&](WebServer& s) {
    s.add_endpoint(Endpoint{"/t/danger", {"GET", "POST"}, [&](Exchange&) { ++handler_runs; }});
  });
  Answer a = client().request("OPTIONS", "/t/danger");
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.header("allow"), "GET, POST, OPTIONS");
  EXPECT_EQ(handler_runs.load(), 0);
}

TEST_F(WebServerTest, PlainHttpWhenTlsIsOff) {
  ServerConfig config = get_server_config();
  EXPECT_EQ(config.host, "127.0.0.1");
  EXPECT_EQ(config.port, 9404);
  EXPECT_FALSE(config.ssl());
  config.port = 0;
  start(config);
  EXPECT_FALSE(server_->ssl());
  Answer plain = client(/*tls=*/false).request("GET", "/t/ok");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.header("server"), SERVER_HEADER);
  // A TLS handshake against the plain listener fails, so curl reports no status.
  Answer tls = client(/*tls=*/true).request("GET", "/t/ok");
  EXPECT_EQ(tls.status, 0);
}

// TLS is on only when both a certificate and a key path are given. Without a chain path,
// chain_path stays empty.
TEST_F(WebServerTest, ServerConfigTakesTlsOnlyWithBothFiles) {
  EXPECT_FALSE(get_server_config("/c.txt", std::nullopt).ssl());
  EXPECT_FALSE(get_server_config(std::nullopt, "/k.txt").ssl());
  ServerConfig both = get_server_config("/c.txt", "/k.txt");
  EXPECT_TRUE(both.ssl());
  EXPECT_EQ(*both.cert_path, "/c.txt");
  EXPECT_FALSE(both.chain_path.has_value());
}

TEST_F(WebServerTest, AccessLogHasOneLinePerRequestWithTheTarget) {
  start();
  {
    TestClient c = client();
    c.request("GET", "/t/ok?x=1&access_token=abc-123&device_id=d", {}, {"User-Agent: test-agent/1.0"});
    c.request("POST", "/nowhere", std::string("y"), {"Referer: https://cloud.example/", "User-Agent: quo\"te"});
  }
  // Stopping here is what makes every access-log line present before the file is read.
  server_->stop();  // every line is written once the server has stopped
  const std::string log = access_log();
  std::vector<std::string> lines;
  // Splits on '\n' without producing an empty last entry. For "a\nb\n", pos goes 0, 2, 4, and 4
  // equals the size, so the result is {"a", "b"}.
  for (std::size_t pos = 0; pos < log.size();) {
    std::size_t end = log.find('\n', pos);
    if (end == std::string::npos) end = log.size();
    lines.push_back(log.substr(pos, end - pos));
    pos = end + 1;
  }
  ASSERT_EQ(lines.size(), 2u) << log;
  // rfind with position 0 checks that the line starts with the given text.
  EXPECT_EQ(lines[0].rfind("127.0.0.1 - - [", 0), 0u) << lines[0];
  // The access_token value is replaced by a fixed 36-character mask whatever its length: the
  // 7-character "abc-123" still shows as the full mask, while other parameters stay as sent. 21 is
  // the body size of /t/ok, and a missing Referer shows as "-".
  EXPECT_NE(
      lines[0].find("] \"GET /t/ok?x=1&access_token=********-****-****-****-************&device_id=d HTTP/1.1\" 200 21 "
                    "\"-\" \"test-agent/1.0\""),
      std::string::npos)
      << lines[0];
  // The double quote in the User-Agent must appear escaped with a backslash, so the quoted field
  // cannot end early.
  EXPECT_NE(lines[1].find("\"POST /nowhere HTTP/1.1\" 404 " + std::to_string(ERROR_BODY.size()) +
                          " \"https://cloud.example/\" \"quo\\\"te\""),
            std::string::npos)
      << lines[1];
}

// A second server on the taken port, and a server with an unreadable key, must both throw
// ServerError from start. The key error names the key file. Neither failure may disturb the server
// already running.
TEST_F(WebServerTest, StartFailsWhenThePortIsTakenOrTheKeyIsUnusable) {
  start();
  ServerConfig same = tls_config();
  same.port = server_->port();
  WebServer second(same);
  EXPECT_THROW(second.start(), ServerError);

  testing::TempDir dir;
  testing::write_file(dir / "pkey.txt", "not a key\n");
  ServerConfig broken = get_server_config(testing::dev_provisioned_dir() / "cert.txt", dir / "pkey.txt");
  broken.port = 0;
  WebServer third(broken);
  try {
    third.start();
    FAIL() << "started with a broken key";
  } catch (const ServerError& e) {
    EXPECT_NE(std::string(e.what()).find("pkey.txt"), std::string::npos) << e.what();
  }
  EXPECT_EQ(client().request("GET", "/t/ok").status, 200);  // the first one still serves
}

// entered tells the test the handler is running. The shared future holds the handler until the
// test releases it, which keeps stop waiting.
TEST_F(WebServerTest, StopLetsTheAnswerInProgressReachItsCaller) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  start(tls_config(), [&](WebServer& s) {
    s.add_endpoint(Endpoint{"/t/slow", {"GET"}, [&](Exchange& e) {
                              entered.set_value();
                              released.wait();
                              e.answer_json(SUCCESS_DICTIONARY);
                            }});
  });
  const int port = server_->port();
  // The slow request runs on its own thread with its own client, since the test thread must go on
  // to stop the server.
  auto answer = std::async(std::launch::async, [port] { return TestClient(port, true).request("GET", "/t/slow"); });
  entered.get_future().wait();
  auto stopped = std::async(std::launch::async, [this] { server_->stop(); });
  // The listening socket closes at once; the stop itself waits for the answer.
  for (int i = 0; i < 2000 && TestClient(port, true).request("GET", "/t/ok").status != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(TestClient(port, true).request("GET", "/t/ok").status, 0);
  // 50 ms later stop must still be blocked on the held answer.
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  stopped.get();
  Answer a = answer.get();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"status": "success"})");
}

// Calling stop from inside a handler must return instead of waiting for that same request. The
// answer still reaches the client afterwards.
TEST_F(WebServerTest, StopFromARequestThreadDoesNotWaitForItself) {
  std::atomic<bool> stop_returned{false};
  start(tls_config(), [&](WebServer& s) {
    s.add_endpoint(Endpoint{"/t/stop", {"POST"}, [&](Exchange& e) {
                              server_->stop();
                              stop_returned = true;
                              e.answer_json(SUCCESS_DICTIONARY);
                            }});
  });
  Answer a = client().request("POST", "/t/stop", std::string());
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(stop_returned.load());
  wait_for_web_servers();  // returns once the listener has finished with that answer
  EXPECT_EQ(client().request("GET", "/t/ok").status, 0);
}

// A plain HTTP config, so the raw socket can speak HTTP directly.
TEST_F(WebServerTest, ConnectionHeaderIsTheServersOwnAndSaysCloseWhenClosing) {
  ServerConfig config = get_server_config();
  config.port = 0;
  start(config, [](WebServer& s) {
    // Tries to set Connection and Content-Length. The checks below expect the server to replace
    // both with its own values.
    s.add_tool(make_tool("keep", ToolPoint::before_finalize, 60, [](Exchange& e) {
      e.response().set_header("Connection", "keep-alive");
      e.response().set_header("Content-Length", "999");
    }));
  });
  RawSocket c(server_->port());
  ASSERT_TRUE(c.connected());
  // Two pipelined requests, the second one closing: answered in order, one Connection each.
  ASSERT_TRUE(
      c.send("GET /t/ok HTTP/1.1\r\nHost: localhost\r\n\r\nOPTIONS /t/ok HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  const std::string wire = c.read_to_close();
  // The second request is OPTIONS with no tool to answer it, so its 204 marks where the second
  // answer starts in the byte stream.
  const std::size_t second = wire.find("HTTP/1.1 204");
  ASSERT_NE(second, std::string::npos) << wire;
  const std::string first_answer = wire.substr(0, second);
  const std::string second_answer = wire.substr(second);
  EXPECT_EQ(first_answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << first_answer;
  // The real body length (21) wins over the tool's 999.
  EXPECT_NE(first_answer.find("Content-Length: 21\r\n"), std::string::npos) << first_answer;
  EXPECT_EQ(first_answer.find("999"), std::string::npos) << first_answer;
  EXPECT_NE(first_answer.find("Connection: keep-alive\r\n"), std::string::npos) << first_answer;
  EXPECT_NE(second_answer.find("Connection: close\r\n"), std::string::npos) << second_answer;
  EXPECT_EQ(second_answer.find("keep-alive"), std::string::npos) << second_answer;

  // Peers that hang up before or within a request get no answer and no access-log line.
  { RawSocket silent(server_->port()); }
  {
    RawSocket partial(server_->port());
    partial.send("GET /t/ok HTTP/1.1\r\nHost:");
  }
  server_->stop();
  const std::string log = access_log();
  // Two lines, both from the pipelined requests. The silent and partial connections add none.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

TEST_F(WebServerTest, ChunkedBodyPastTheLimitIsRefusedAndTheHandlerNeverRuns) {
  std::atomic<int> handler_runs{0};
  ServerConfig config = get_server_config();
  config.port = 0;
  start(config, [&](WebServer& s) {
    s.add_endpoint(Endpoint{"/t/take", {"POST"}, [&](Exchange&) { ++handler_runs; }});
  });
  RawSocket c(server_->port());
  ASSERT_TRUE(c.send("POST /t/take HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // A chunk-size line of 10000 (hex) announces 65536 bytes. Twenty of them make 1,310,720 bytes,
  // which the test expects to exceed the body limit.
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'y') + "\r\n";
  // The send results are not checked, because the server may close once the limit is passed and
  // later sends then fail.
  for (int i = 0; i < 20; ++i) c.send(chunk);
  const std::string wire = c.read_to_close();
  EXPECT_EQ(wire.rfind("HTTP/1.1 413 ", 0), 0u) << wire.substr(0, 200);
  EXPECT_NE(wire.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(handler_runs.load(), 0);
}

// An empty chunked body whose ending line arrives a byte at a time is read, in checked builds too
// (Boost.Beast 1.74 asserts wrongly on it, see boost_assert.cpp).
TEST_F(WebServerTest, EmptyChunkedBodyEndingAByteAtATimeIsRead) {
  std::atomic<int> handler_runs{0};
  ServerConfig config = get_server_config();
  config.port = 0;
  start(config, [&](WebServer& s) {
    s.add_endpoint(Endpoint{"/t/take", {"POST"}, [&](Exchange& e) {
                              ++handler_runs;
                              e.answer_json(SUCCESS_DICTIONARY);
                            }});
  });
  RawSocket c(server_->port());
  // Each 100 ms pause makes the final CR and LF arrive in separate reads.
  for (const char* piece : {"POST /t/take HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n",
                            "\r", "\n"}) {
    ASSERT_TRUE(c.send(piece));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Connection: close makes the server end the connection after answering, so read_to_close
  // returns without waiting 5 s.
  ASSERT_TRUE(c.send("GET /t/none HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  const std::string wire = c.read_to_close();
  EXPECT_EQ(wire.rfind("HTTP/1.1 200 ", 0), 0u) << wire.substr(0, 200);
  EXPECT_NE(wire.find("HTTP/1.1 404 "), std::string::npos) << wire;  // the connection stayed usable
  EXPECT_EQ(handler_runs.load(), 1);
}

// The handler's 300 ms nap keeps an answer in progress while stop runs.
TEST_F(WebServerTest, StopEndsWithinTwoSecondsWhateverClientsHoldOpen) {
  std::promise<void> entered;
  start(tls_config(), [&](WebServer& s) {
    s.add_endpoint(Endpoint{"/t/nap", {"GET"}, [&](Exchange& e) {
                              entered.set_value();
                              std::this_thread::sleep_for(std::chrono::milliseconds(300));
                              e.answer_json(SUCCESS_DICTIONARY);
                            }});
  });
  const int port = server_->port();
  // Connections that never start TLS, ones that stop halfway into the handshake, and an answer in
  // progress.
  std::vector<std::unique_ptr<RawSocket>> crowd;
  // Twenty rounds add two sockets each: one that sends nothing and one with a partial handshake,
  // 40 in all.
  for (int i = 0; i < 20; ++i) {
    crowd.push_back(std::make_unique<RawSocket>(port));
    crowd.push_back(std::make_unique<RawSocket>(port));
    crowd.back()->send("\x16\x03\x01");  // the first bytes of a TLS handshake, and no more
  }
  auto answer = std::async(std::launch::async, [port] { return TestClient(port, true).request("GET", "/t/nap"); });
  entered.get_future().wait();
  const auto t0 = std::chrono::steady_clock::now();
  server_->stop();
  // Stop must finish within 2 s even with 40 connections stuck before or in the TLS handshake.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(answer.get().status, 200);  // the answer in progress still reached its caller
  for (auto& c : crowd) EXPECT_TRUE(c->closed_by_server());
}

TEST_F(WebServerTest, AtTheConnectionLimitTheLongestIdleConnectionMakesRoom) {
  ServerConfig config = get_server_config();
  config.port = 0;
  start(config);
  const int port = server_->port();
  const std::string request = "GET /t/ok HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // A single recv of up to 512 bytes. Any byte received counts as an answer; the rest is not read.
  auto answered = [](RawSocket& c) {
    char buf[512];
    return ::recv(c.fd(), buf, sizeof(buf), 0) > 0;
  };
  // Kept-alive connections, each idle after one answer, up to well past any sensible limit.
  std::vector<std::unique_ptr<RawSocket>> idle;
  for (int i = 0; i < 600; ++i) {
    auto c = std::make_unique<RawSocket>(port);
    ASSERT_TRUE(c->send(request));
    ASSERT_TRUE(answered(*c)) << "connection " << i;
    idle.push_back(std::move(c));
  }
  // The first ones were closed to make room, the newest still serve.
  EXPECT_TRUE(idle.front()->closed_by_server());
  // The newest connection still gets a fresh answer on the same kept-alive socket.
  ASSERT_TRUE(idle.back()->send(request));
  EXPECT_TRUE(answered(*idle.back()));
}

TEST_F(WebServerTest, ARestartBindsThePortAgainAtOnce) {
  start();
  const int port = server_->port();
  {
    TestClient c = client();
    EXPECT_EQ(c.request("GET", "/t/ok").status, 200);  // a kept-alive connection is open
    server_->stop();
  }
  // The fresh server is built by hand, not through start(), so it needs its own tool and endpoint,
  // and its own stop, because TearDown stops only server_.
  ServerConfig same = tls_config();
  same.port = port;
  WebServer fresh(same);
  fresh.add_tool(tamper_tool());
  fresh.add_endpoint(Endpoint{"/t/ok", {"GET"}, [](Exchange& e) { e.answer_json(SUCCESS_DICTIONARY); }});
  // Must bind the port just released without waiting, or this start would throw.
  fresh.start();
  EXPECT_EQ(TestClient(port, true).request("GET", "/t/ok").status, 200);
  fresh.stop();
}

TEST_F(WebServerTest, RegistrationIsClosedWhileRunning) {
  start();
  // Registration on a running server throws logic_error.
  EXPECT_THROW(server_->add_endpoint(Endpoint{"/t/late", {"GET"}, [](Exchange&) {}}), std::logic_error);
  WebServer other(tls_config());
  other.add_endpoint(Endpoint{"/t/x", {"GET"}, [](Exchange&) {}});
  // A second endpoint on the same path throws invalid_argument, even with a different method.
  EXPECT_THROW(other.add_endpoint(Endpoint{"/t/x", {"POST"}, [](Exchange&) {}}), std::invalid_argument);
}

}  // namespace
}  // namespace quildo

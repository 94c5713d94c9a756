// SPDX-License-Identifier: Apache-2.0
// The client against a real HTTPS server on loopback (cpp-httplib, the development certificate,
// verification on).
#include "http_client/client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "build_config.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "http_client/exceptions.hpp"
#include "settings/config.hpp"
#include "support/test_support.hpp"

namespace quildo {
namespace {

using testing::read_file;
using testing::TempDir;

// A body of `size` bytes that is not one repeated byte (so truncation or reordering shows).
std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  // Each byte is 'A' plus (i*7 + i/1000) mod 26, so the letters cycle every 26 bytes and the cycle
  // shifts by one letter every 1000 bytes. For example, i=1 gives 'H' and i=4 gives 28 mod 26 = 2,
  // 'C'. At i=1000 the sum is (7000+1) mod 26 = 7, 'H', where the unshifted cycle would give 'G'.
  // A chunk copied from another offset therefore differs from the expected text.
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('A' + (i * 7 + i / 1000) % 26);
  return s;
}

// An HTTPS server on an ephemeral loopback port with the routes the tests use. Records the last
// request it received.
class TestServer {
 public:
  explicit TestServer(const std::string& host = "127.0.0.1")
      : host_(host),
        server_((testing::dev_provisioned_dir() / "cert.txt").c_str(),
                (testing::dev_provisioned_dir() / "pkey.txt").c_str()) {
    // The certificate and key are loaded when server_ is initialised. A failure only shows here,
    // so the test stops at once rather than on a later TLS handshake.
    if (!server_.is_valid()) throw std::runtime_error("test server: bad certificate or key");
    // Only routes that call record update the last headers, body and count; "/nested", "/empty"
    // and "/stall" leave them untouched. The mutex is needed because handlers run on the server
    // thread while tests read these values on theirs.
    auto record = [this](const httplib::Request& req) {
      std::lock_guard<std::mutex> guard(last_mutex_);
      last_headers_ = req.headers;
      last_body_ = req.body;
      ++requests_;
    };
    // The same header is sent twice, with names that differ only in letter case, so the client's
    // merging of such headers can be checked.
    server_.Get("/json", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_header("x-thing", "a");
      res.set_header("X-Thing", "b");
      res.set_content(R"({"a": 1, "b": [true, null]})", "application/json");
    });
    server_.Post("/echo", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content("ok", "text/plain");
    });
    // For depth n the body is an object holding n nested arrays around one string that contains
    // brackets and an escaped quote. It nests n+1 levels, so "/nested/2" gives {"a": [["[{\""]]}
    // with three levels. The brackets inside the string must not be counted.
    server_.Get(R"(/nested/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const std::size_t depth = std::stoul(req.matches[1]);
      res.set_content("{\"a\": " + std::string(depth, '[') + "\"[{\\\"\"" + std::string(depth, ']') + "}",
                      "application/json");
    });
    // The path picks the status. With "?echo=1" the request id the client sent comes back as a
    // response header, so the client can report it.
    server_.Get(R"(/status/(\d+))", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = std::stoi(req.matches[1]);
      if (req.has_param("echo")) res.set_header("X-Vantrel-Request-Id", req.get_header_value("X-Vantrel-Request-Id"));
      res.set_content("error body " + std::string(req.matches[1]), "text/plain");
    });
    // "/redirect/n" answers with a redirect to "/redirect/n-1", which means n redirects before
    // "arrived". For example, "/redirect/5" needs exactly five.
    server_.Get(R"(/redirect/(\d+))", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      int left = std::stoi(req.matches[1]);
      if (left == 0) {
        res.set_content("arrived", "text/plain");
      } else {
        res.set_redirect("/redirect/" + std::to_string(left - 1));
      }
    });
    server_.Get(R"(/bytes/(\d+))", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(pattern(std::stoul(req.matches[1])), "application/octet-stream");
    });
    server_.Get(R"(/text/(\d+))", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(pattern(std::stoul(req.matches[1])), "text/plain");
    });
    server_.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
    // The handler sends nothing for up to 20 seconds, or until the destructor sets released_. A
    // client with a short low-speed time-out sees a silent transfer.
    server_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock<std::mutex> lock(stall_mutex_);
      stall_cv_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
      res.set_content("late", "text/plain");
    });
    // The limit is raised so that the multi-megabyte uploads in PostBodies are accepted.
    server_.set_payload_max_length(64 * MEGABYTE);
    // Binding to any port lets the system pick a free ephemeral one. A value of zero or less means
    // no port was bound.
    port_ = server_.bind_to_any_port(host_);
    if (port_ <= 0) throw std::runtime_error("test server: cannot bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs: wait for it so the destructor cannot hang.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~TestServer() {
    {
      std::lock_guard<std::mutex> guard(stall_mutex_);
      released_ = true;
    }
    stall_cv_.notify_all();
    server_.stop();
    thread_.join();
  }

  // Passing a host other than the bound one sends the same port under a different name, such as
  // "localhost". This is how host-name verification is exercised.
  std::string url(const std::string& path, const std::string& host = "") const {
    return "https://" + (host.empty() ? host_ : host) + ":" + std::to_string(port_) + path;
  }
  httplib::Headers last_headers() const {
    std::lock_guard<std::mutex> guard(last_mutex_);
    return last_headers_;
  }
  std::string last_body() const {
    std::lock_guard<std::mutex> guard(last_mutex_);
    return last_body_;
  }
  int requests() const {
    std::lock_guard<std::mutex> guard(last_mutex_);
    return requests_;
  }

 private:
  std::string host_;
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex last_mutex_;
  httplib::Headers last_headers_;
  std::string last_body_;
  int requests_ = 0;
  std::mutex stall_mutex_;
  std::condition_variable stall_cv_;
  bool released_ = false;
};

// A loopback port that refuses connections: bound, never listening, held for the test.
class RefusedPort {
 public:
  // Binding to port 0 on loopback takes an ephemeral port. Because listen() is never called,
  // connections to it are refused.
  RefusedPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The port chosen by bind() is read back with getsockname(). While fd_ stays open, nothing
    // else can bind that port during the test.
    port_ = ntohs(addr.sin_port);
  }
  ~RefusedPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

std::string header(const httplib::Headers& h, const std::string& name) {
  auto it = h.find(name);
  return it == h.end() ? std::string("<none>") : it->second;
}

class HTTPClientTest : public ::testing::Test {
 protected:
  void SetUp() override { log::init(logs_.path(), log::LEVEL_DEBUG, false); }
  void TearDown() override { log::shutdown(); }
  // Gives an empty string until some error line has created error.log.
  std::string error_log() const {
    return std::filesystem::exists(logs_ / "error.log") ? read_file(logs_ / "error.log") : std::string();
  }
  // Verification stays on, with the development root CA as the only trust anchor given.
  static TransportOptions trusted() { return TransportOptions{.ca_file = testing::dev_root_ca()}; }

  // The machine's proxy settings must not reach loopback calls; HOME points at an empty folder
  // so that no config.txt of the user is read.
  TempDir home_;
  // Members are built in declaration order, so HOME and the proxy variables are set before server_
  // and client_ are constructed.
  testing::ScopedEnv env_home_{"HOME", home_.path().string()};
  testing::ScopedEnv env_proxy1_{"https_proxy", std::nullopt};
  testing::ScopedEnv env_proxy2_{"HTTPS_PROXY", std::nullopt};
  testing::ScopedEnv env_proxy3_{"all_proxy", std::nullopt};
  testing::ScopedEnv env_proxy4_{"ALL_PROXY", std::nullopt};
  TempDir logs_;
  TestServer server_;
  // No default auth object is passed. The second argument is the client's default for following
  // redirects: here redirects are followed, and the Redirects test shows false keeps a 302.
  HTTPClient client_{nullptr, true, trusted()};
};

TEST_F(HTTPClientTest, GetReturnsBodyHeadersAndRequestId) {
  HeaderMap headers{{"X-Custom", "yes"}};
  auto res = client_.get(server_.url("/json"), {.headers = &headers});
  EXPECT_EQ(res->status_code(), 200);
  EXPECT_EQ(res->json(), nlohmann::ordered_json::parse(R"({"a": 1, "b": [true, null]})"));
  // Two lines of one name in different case: one entry, the later value and letter case.
  EXPECT_EQ(res->headers().at("X-THING"), "b");
  // Exactly one entry must carry the name spelled "X-Thing", and none may keep the earlier
  // "x-thing" spelling.
  std::size_t things = 0;
  for (const auto& entry : res->headers()) {
    if (entry.key == "X-Thing") ++things;
    EXPECT_NE(entry.key, "x-thing");
  }
  EXPECT_EQ(things, 1u);

  // The client writes the id it generated into the map the caller passed. The later comparison
  // with what the server received relies on that.
  ASSERT_TRUE(headers.count("X-Vantrel-Request-Id") == 1) << "the request id stays in the caller's map";
  const std::string id = headers["X-Vantrel-Request-Id"];
  httplib::Headers seen = server_.last_headers();
  EXPECT_EQ(header(seen, "X-Vantrel-Request-Id"), id);
  EXPECT_EQ(header(seen, "X-Custom"), "yes");
  EXPECT_EQ(header(seen, "Accept-Encoding"), "gzip");
  // client_ has no auth object, so no Authorization header is expected.
  EXPECT_EQ(header(seen, "Authorization"), "<none>");

  HeaderMap again;
  client_.get(server_.url("/json"), {.headers = &again});
  EXPECT_NE(again["X-Vantrel-Request-Id"], id) << "every call has its own id";

  client_.get(server_.url("/json"));
  // Without a caller's map the generated id is not visible to the test, so only its length is
  // checked.
  EXPECT_EQ(header(server_.last_headers(), "X-Vantrel-Request-Id").size(), 36u) << "sent without a caller's map";

  std::string log = error_log();
  // The log line joins the method name, the URL and the id in this exact form.
  EXPECT_NE(log.find("Requesting: get " + server_.url("/json") + ", ID: " + id), std::string::npos) << log;
}

TEST_F(HTTPClientTest, AuthorisationHeaders) {
  int calls = 0;
  std::string token = "t0k";
  // The token is captured by reference and calls counts each time the provider is asked. Both are
  // checked after the loop.
  auto provider = [&]() -> std::optional<std::string> {
    ++calls;
    return token;
  };
  struct Case {
    std::shared_ptr<const OAuth2> auth;
    bool use_auth;
    std::string expected;
  } cases[] = {
      {std::make_shared<OAuth2>(provider), true, "OAUTH oauth_token=t0k,oauth_version=2.0"},
      {std::make_shared<Bearer>(provider), true, "Bearer t0k"},
      {std::make_shared<Bearer>(std::string("fixed")), true, "Bearer fixed"},
      {std::make_shared<OAuth2>(provider), false, "<none>"},
      {std::make_shared<OAuth2>([]() -> std::optional<std::string> { return std::string(); }), true, "<none>"},
      {std::make_shared<OAuth2>([]() -> std::optional<std::string> { return std::nullopt; }), true, "<none>"},
  };
  // The cases cover OAuth2 and Bearer with a provider, Bearer with a fixed string, and
  // use_auth=false. They also cover providers that return an empty string or nullopt, which must
  // both send no Authorization header.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    HeaderMap headers;
    client_.get(server_.url("/json"), {.headers = &headers, .use_auth = c.use_auth, .auth = c.auth});
    EXPECT_EQ(header(server_.last_headers(), "Authorization"), c.expected);
    EXPECT_EQ(headers.count("Authorization"), 0u) << "the token never lands in the caller's map";
  }
  // Only the first two cases ask this provider. The fourth uses it with use_auth=false, and the
  // last two have their own lambdas, so calls is 2.
  EXPECT_EQ(calls, 2) << "the provider is asked once per authorised call, not for use_auth=false";

  // The client's default object, read afresh each call.
  HTTPClient authed(std::make_shared<OAuth2>(provider), true, trusted());
  authed.get(server_.url("/json"));
  // The token changes between the two calls. The second header shows the provider is asked again
  // rather than its first answer being kept.
  token = "renewed";
  authed.get(server_.url("/json"));
  EXPECT_EQ(header(server_.last_headers(), "Authorization"), "OAUTH oauth_token=renewed,oauth_version=2.0");
}

TEST_F(HTTPClientTest, HeaderWithLineBreakIsRefused) {
  // A token with CR LF would start a new header line if it were sent as-is.
  auto evil = std::make_shared<Bearer>(std::string("t\r\nX-Injected: 1"));
  int before = server_.requests();
  EXPECT_THROW(client_.get(server_.url("/json"), {.auth = evil}), HTTPClientError);
  // An unchanged request count shows the refusal happened before anything reached the server.
  EXPECT_EQ(server_.requests(), before);
}

TEST_F(HTTPClientTest, PostBodies) {
  TempDir dir;
  const std::string big = pattern(3 * MEGABYTE + 17);
  testing::write_file(dir / "upload.bin", big);
  auto stream = std::make_shared<std::ifstream>(dir / "upload.bin", std::ios::binary);
  // The read position moves to offset 100, yet the expected body is all 3 MiB + 17 bytes. The
  // client must therefore send from the start of the stream.
  stream->seekg(100);  // the whole stream is sent, wherever it stands

  nlohmann::ordered_json map = {{"zeta", "Café"}, {"alpha", 1}};
  struct Case {
    std::string name;
    RequestData data;
    std::string body;
  } cases[] = {
      {"map", map, to_json_text(map)},
      {"text", std::string("plain text"), "plain text"},
      {"stream", stream, big},
      {"none", std::monostate{}, ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The test server refuses form-encoded bodies above 8 KiB: label them as bytes.
    HeaderMap headers{{"Content-Type", "application/octet-stream"}};
    auto res = client_.post(server_.url("/echo"), c.data, {.headers = &headers});
    EXPECT_EQ(res->status_code(), 200);
    EXPECT_EQ(res->content(), "ok");
    EXPECT_TRUE(server_.last_body() == c.body) << server_.last_body().size() << " bytes";
    // Content-Length must match for each kind of body, including 0 for std::monostate.
    EXPECT_EQ(header(server_.last_headers(), "Content-Length"), std::to_string(c.body.size()));
  }
  EXPECT_EQ(to_json_text(map), R"({"zeta": "Caf\u00e9", "alpha": 1})");

  // A caller's header replaces the one libcurl would send itself.
  client_.post(server_.url("/echo"), map);
  // With no Content-Type from the caller, a map body goes out as form-urlencoded.
  EXPECT_EQ(header(server_.last_headers(), "Content-Type"), "application/x-www-form-urlencoded");
  HeaderMap headers{{"Content-Type", "application/json"}};
  client_.post(server_.url("/echo"), map, {.headers = &headers});
  EXPECT_EQ(header(server_.last_headers(), "Content-Type"), "application/json");

  // A POST with download_to_path is refused with std::invalid_argument.
  EXPECT_THROW(client_.post(server_.url("/echo"), "x", {.download_to_path = dir / "nope"}), std::invalid_argument);
}

TEST_F(HTTPClientTest, CookiesSendNoCookieHeader) {
  // A cookie map is accepted, yet the server must receive no Cookie header.
  client_.get(server_.url("/json"), {.cookies = CookieMap{{"session", "abc"}, {"other", "1"}}});
  EXPECT_EQ(header(server_.last_headers(), "Cookie"), "<none>");
}

TEST_F(HTTPClientTest, BodiesAboveOneMegabyteSpillToAFile) {
  struct Case {
    std::size_t size;
    bool on_disk;
  } cases[] = {{0, false}, {MEGABYTE, false}, {MEGABYTE + 1, true}, {5 * MEGABYTE, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto res = client_.get(server_.url("/bytes/" + std::to_string(c.size)), {.stream = true});
    EXPECT_EQ(res->body_on_disk(), c.on_disk);
    // Reading content() of a body kept on disk must give back the same bytes.
    EXPECT_TRUE(res->content() == pattern(c.size));
  }
}

TEST_F(HTTPClientTest, ABodyPastItsBoundStopsTheTransfer) {
  // "/text/" bodies arrive compressed, so their announced length is far below what they decode
  // to: the bound holds on the decoded bytes, not only on the announced length.
  struct Case {
    std::string path;
    std::uint64_t bound;
    bool refused;
  } cases[] = {
      {"/bytes/100", 100, false},    {"/bytes/101", 100, true},    {"/bytes/0", 0, false},
      {"/text/50000", 50000, false}, {"/text/50001", 50000, true}, {"/text/3000000", 100000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " bound " + std::to_string(c.bound));
    if (!c.refused) {
      auto res = client_.get(server_.url(c.path), {.max_body_bytes = c.bound});
      // The expected size is the number after the last '/' in the path.
      EXPECT_EQ(res->content().size(), std::stoul(c.path.substr(c.path.rfind('/') + 1)));
      continue;
    }
    try {
      client_.get(server_.url(c.path), {.max_body_bytes = c.bound});
      ADD_FAILURE() << "a body past its bound was taken";
    } catch (const ConnectionError& e) {
      ADD_FAILURE() << "a long body is no network outage: " << e.what();
    } catch (const HTTPClientError& e) {
      EXPECT_EQ(std::string(e.what()), "The response body exceeds " + std::to_string(c.bound) + " bytes");
    }
  }
  // Without a bound the same body is taken whole.
  EXPECT_EQ(client_.get(server_.url("/text/3000000"))->content().size(), 3000000u);
}

TEST_F(HTTPClientTest, IterContentAndGzip) {
  // A text body: the server compresses it and libcurl decodes it.
  const std::size_t size = 3 * ITER_CHUNK_SIZE + 5;
  // The size is 3*10240 + 5 = 30725 bytes. The chunks must be three full ITER_CHUNK_SIZE pieces
  // and then 5 bytes.
  auto res = client_.get(server_.url("/text/" + std::to_string(size)), {.stream = true});
  EXPECT_EQ(header(server_.last_headers(), "Accept-Encoding"), "gzip");
  std::vector<std::size_t> sizes;
  std::string body;
  res->iter_content([&](std::string_view chunk) {
    sizes.push_back(chunk.size());
    body += chunk;
  });
  EXPECT_EQ(sizes, (std::vector<std::size_t>{ITER_CHUNK_SIZE, ITER_CHUNK_SIZE, ITER_CHUNK_SIZE, 5}));
  EXPECT_TRUE(body == pattern(size));
  // The Content-Encoding header is still reported after decoding.
  EXPECT_EQ(res->headers().get("Content-Encoding"), "gzip");
  // Once the chunks have been consumed, content() throws std::logic_error.
  EXPECT_THROW(res->content(), std::logic_error) << "the chunks were the body's one reading";
}

TEST_F(HTTPClientTest, JsonOfANonJsonBody) {
  auto empty = client_.get(server_.url("/empty"));
  EXPECT_EQ(empty->content(), "");
  try {
    empty->json();
    FAIL() << "no error for an empty body";
  } catch (const HTTPClientError& e) {
    // The error carries the response itself, and its request is the one that response holds.
    EXPECT_STREQ(e.what(), "Response is not JSON serializable");
    EXPECT_EQ(e.response(), empty);
    EXPECT_EQ(e.request(), empty->request());
  }
  // "/status/200" returns the text "error body 200", which is not JSON either.
  EXPECT_THROW(client_.get(server_.url("/status/200"))->json(), HTTPClientError);
}

// An answer nested deeper than any cloud answer is refused before it is parsed: copying or freeing
// a parsed tree that deep would recurse once per level and overflow the stack. Brackets inside
// strings do not count.
TEST_F(HTTPClientTest, JsonNestedTooDeeplyIsRefused) {
  // Depth MAX_JSON_DEPTH-1 nests MAX_JSON_DEPTH levels, counting the outer object, and must parse.
  // MAX_JSON_DEPTH nests one level more and must be refused.
  const nlohmann::ordered_json fine = client_.get(server_.url("/nested/" + std::to_string(MAX_JSON_DEPTH - 1)))->json();
  EXPECT_TRUE(fine.contains("a"));
  // Depth 100,000 checks that refusal happens before parsing, which would otherwise recurse that
  // many times.
  for (const std::size_t depth : {MAX_JSON_DEPTH, std::size_t{100'000}}) {
    SCOPED_TRACE(depth);
    try {
      client_.get(server_.url("/nested/" + std::to_string(depth)))->json();
      FAIL() << "no error";
    } catch (const HTTPClientError& e) {
      EXPECT_NE(std::string(e.what()).find("nested deeper than"), std::string::npos) << e.what();
    }
  }
}

TEST_F(HTTPClientTest, StatusesAreReturnedAndSomeLogged) {
  struct Case {
    int status;
    bool echo;
    bool warned;
  } cases[] = {{400, false, true},  {503, true, true},   {500, false, true},
               {401, false, false}, {404, false, false}, {302, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    HeaderMap headers;
    auto res = client_.get(server_.url("/status/" + std::to_string(c.status) + (c.echo ? "?echo=1" : "")),
                           {.headers = &headers, .allow_redirects = false});
    EXPECT_EQ(res->status_code(), c.status);
    EXPECT_EQ(res->content(), "error body " + std::to_string(c.status));
    std::string expected = "Request failed (" + std::to_string(c.status) +
                           ", request_id = " + (c.echo ? headers["X-Vantrel-Request-Id"] : "None") + ")";
    std::string prefix = "Request failed (" + std::to_string(c.status) + ",";
    if (c.warned) {
      EXPECT_NE(error_log().find(expected), std::string::npos) << error_log();
    } else {
      // error.log grows across cases, so absence is checked with a prefix that names this case's
      // status.
      EXPECT_EQ(error_log().find(prefix), std::string::npos) << error_log();
    }
  }
}

TEST_F(HTTPClientTest, Redirects) {
  // Five redirects equal MAX_REDIRECTS and must still reach "arrived".
  auto five = client_.get(server_.url("/redirect/5"));
  EXPECT_EQ(five->status_code(), 200);
  EXPECT_EQ(five->content(), "arrived");

  try {
    client_.get(server_.url("/redirect/6"));
    FAIL() << "a sixth redirect was followed";
  } catch (const TooManyRedirects& e) {
    ASSERT_NE(e.response(), nullptr);
    // The error carries the last response received, which is the redirect itself.
    EXPECT_EQ(e.response()->status_code(), 302);
  }

  auto kept = client_.get(server_.url("/redirect/1"), {.allow_redirects = false});
  EXPECT_EQ(kept->status_code(), 302);
  // The name is looked up in lower case while the server sends "Location", so the lookup must
  // ignore letter case.
  EXPECT_EQ(kept->headers().get("location"), "/redirect/0");

  HTTPClient no_follow(nullptr, false, trusted());
  EXPECT_EQ(no_follow.get(server_.url("/redirect/1"))->status_code(), 302);
  // The per-call allow_redirects overrides the client's default of false.
  EXPECT_EQ(no_follow.get(server_.url("/redirect/1"), {.allow_redirects = true})->status_code(), 200);
}

TEST_F(HTTPClientTest, TransportFailuresRaiseTheirClass) {
  RefusedPort refused;
  const std::string refused_url = "https://127.0.0.1:" + std::to_string(refused.port()) + "/x";
  // A refused connection, a name under ".invalid" (which never resolves), a malformed IPv6 literal
  // and an unknown scheme each map to the error class checked here.
  EXPECT_THROW(client_.get(refused_url), ConnectionError);
  EXPECT_THROW(client_.get("https://quildo-test.invalid/x"), ProxyError);
  EXPECT_THROW(client_.get("https://[::1/x"), InvalidURL);
  EXPECT_THROW(client_.get("nosuchscheme://127.0.0.1/x"), ConnectionError);

  // Untrusted: libcurl's default trust store knows nothing of the development CA.
  HTTPClient untrusting;
  try {
    untrusting.get(server_.url("/json"));
    FAIL() << "an untrusted certificate was accepted";
  } catch (const ConnectionError&) {
    FAIL() << "a failed verification must not read as offline";
  } catch (const HTTPClientError& e) {
    // A failed verification is an HTTPClientError that carries a response with status 0.
    EXPECT_EQ(e.response()->status_code(), 0);
  }

  // The certificate is checked against the host name too.
  EXPECT_EQ(client_.get(server_.url("/json", "localhost"))->status_code(), 200);
  TestServer other("127.0.0.2");
  EXPECT_THROW(client_.get(other.url("/json")), HTTPClientError);

  std::string log = error_log();
  // The URL and the libcurl code 7 of the refused connection must appear in the error line.
  EXPECT_NE(log.find("Error occurred while processing a request. Url: " + refused_url + ". Original error (7, "),
            std::string::npos)
      << log;
}

TEST_F(HTTPClientTest, SkipLogsSilencesTheErrorLine) {
  RefusedPort refused;
  const std::string url = "https://127.0.0.1:" + std::to_string(refused.port()) + "/quiet";
  EXPECT_THROW(client_.get(url, {.skip_logs = true}), ConnectionError);
  // The ConnectionError is still thrown, but no error line names the URL.
  EXPECT_EQ(error_log().find("Url: " + url), std::string::npos);
}

TEST_F(HTTPClientTest, StalledTransferIsAConnectTimeout) {
  // With low_speed_time set to 1, a transfer that stays below LOW_SPEED_LIMIT for one second is
  // aborted. "/stall" sends nothing at all.
  HTTPClient impatient(nullptr, true, TransportOptions{.ca_file = testing::dev_root_ca(), .low_speed_time = 1});
  auto start = std::chrono::steady_clock::now();
  try {
    impatient.get(server_.url("/stall"));
    FAIL() << "the stalled transfer returned";
  } catch (const ConnectTimeout& e) {
    // These bindings compile only if ConnectTimeout converts to ConnectionError and to Timeout
    // unambiguously.
    const ConnectionError& as_connection = e;
    const Timeout& as_timeout = e;
    (void)as_connection;
    (void)as_timeout;
  }
  // Finishing under 10 seconds shows the client gave up itself, long before the server's 20-second
  // release.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // libcurl code 28 is the time-out code that the log line must record.
  EXPECT_NE(error_log().find("Original error (28, '"), std::string::npos);
}

TEST_F(HTTPClientTest, Downloads) {
  TempDir dir;
  {
    auto res = client_.get(server_.url("/bytes/300000"), {.download_to_path = dir / "file.bin"});
    EXPECT_EQ(res->status_code(), 200);
    EXPECT_TRUE(read_file(dir / "file.bin") == pattern(300000));
    // The temporary ".downloading" file must be gone once it has been renamed.
    EXPECT_FALSE(std::filesystem::exists(dir / "file.bin.downloading"));
    EXPECT_THROW(res->content(), std::logic_error) << "a download's body is in its file";
  }
  {
    // An error answer leaves the server's body at the path.
    auto res = client_.get(server_.url("/status/404"), {.download_to_path = dir / "missing.docx"});
    EXPECT_EQ(res->status_code(), 404);
    // An error status is not a failed transfer: its body is saved at the path.
    EXPECT_EQ(read_file(dir / "missing.docx"), "error body 404");
  }
  {
    auto res = client_.get(server_.url("/empty"), {.download_to_path = dir / "empty.txt"});
    EXPECT_TRUE(std::filesystem::exists(dir / "empty.txt"));
    // An empty body still creates a zero-length file.
    EXPECT_EQ(std::filesystem::file_size(dir / "empty.txt"), 0u);
  }
  {
    // A failed transfer still ends with the file under its final name.
    RefusedPort refused;
    EXPECT_THROW(client_.get("https://127.0.0.1:" + std::to_string(refused.port()) + "/f",
                             {.download_to_path = dir / "failed.bin"}),
                 ConnectionError);
    // After a refused connection, the file exists under its final name and no temporary file is
    // left behind.
    EXPECT_TRUE(std::filesystem::exists(dir / "failed.bin"));
    EXPECT_FALSE(std::filesystem::exists(dir / "failed.bin.downloading"));
  }
  // A target folder that does not exist is a file-system error, not a transport one.
  EXPECT_THROW(client_.get(server_.url("/bytes/10"), {.download_to_path = dir / "no" / "such" / "file"}),
               std::filesystem::filesystem_error);
}

TEST_F(HTTPClientTest, TheTransportsProxyIsUsed) {
  RefusedPort refused;
  struct Case {
    std::string host;
    bool proxy_error;  // name resolution failed rather than the connection
  } cases[] = {{"127.0.0.1", false}, {"proxy.invalid", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    TransportOptions transport = trusted();
    transport.proxy = ProxyOptions{c.host, refused.port()};
    HTTPClient client(nullptr, true, transport);
    int before = server_.requests();
    if (c.proxy_error) {
      EXPECT_THROW(client.get(server_.url("/json")), ProxyError);
    } else {
      EXPECT_THROW(client.get(server_.url("/json")), ConnectionError);
    }
    // An unchanged count shows that no call reached the server directly.
    EXPECT_EQ(server_.requests(), before) << "the call went to the proxy, not straight to the server";
  }
  // An impossible port refuses the call instead of sending it without the proxy.
  TransportOptions transport = trusted();
  // Port 70000 exceeds the 16-bit port range. The call must fail rather than go out without the
  // proxy.
  transport.proxy = ProxyOptions{"127.0.0.1", 70000};
  HTTPClient client(nullptr, true, transport);
  const int before = server_.requests();
  EXPECT_THROW(client.get(server_.url("/json")), HTTPClientError);
  EXPECT_EQ(server_.requests(), before);
}

TEST_F(HTTPClientTest, ConcurrentCallsOnOneClient) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Eight threads each make five calls, for 40 in all. Each thread asks for a different size, so
  // bodies swapped between threads would fail the comparison.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        auto res = client_.get(server_.url("/bytes/" + std::to_string(1000 * (i + 1))));
        if (res->status_code() == 200 && res->content() == pattern(1000 * (i + 1))) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 40);
}

}  // namespace
}  // namespace quildo

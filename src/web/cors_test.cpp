// SPDX-License-Identifier: Apache-2.0
#include "web/cors.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "support/trust_testing.hpp"
#include "web/frame_endpoints.hpp"

namespace quildo {
namespace {

using testing::DomainTrust;
using testing::HttpAnswer;
using testing::UNVERIFIED_ORIGIN;
using testing::VERIFIED_ORIGIN;

// A check that fails with an error rather than a refusal.
class FailingRule : public Rule {
 public:
  nlohmann::ordered_json validate(const nlohmann::ordered_json&, const ValidationContext&) const override {
    throw std::runtime_error("database is locked");
  }
};

const std::vector<std::pair<std::string, std::string>> PREFLIGHT = {
    {"access-control-allow-methods", "GET, POST, OPTIONS"},
    {"access-control-allow-headers", "Accept, Content-Type, Origin"},
    {"access-control-expose-headers", "Content-Type"},
    {"access-control-max-age", "2592000"},
    {"connection", "keep-alive"},
};

// The service as start-up assembles it (tamper, cors, the FrameEndpoints at "/quildo") plus a JSON
// endpoint, over a running domain-signature plug-in that trusts VERIFIED_ORIGIN.
class CorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::init(logs_.path(), log::LEVEL_DEBUG, /*capture_stderr=*/false);
    trust_ = std::make_unique<DomainTrust>();
    trust_->trust(VERIFIED_ORIGIN, "localhost:4443");
    bus_.subscribe("exit", this, [this] { ++exits_; });
    server_ = std::make_unique<WebServer>(testing::test_tls_config());
    server_->add_tool(testing::tamper_spec());
    add_cors_tool(*server_, &trust_->plugin(), clock_);
    client_ = std::make_unique<FrameEndpoints>(bus_, &trust_->plugin());
    client_->mount(*server_);
    server_->add_endpoint(Endpoint{"/quildo/probe",
                                   {"POST"},
                                   [this](Exchange& e) {
                                     ++handled_;
                                     e.answer_json(SUCCESS_DICTIONARY);
                                   },
                                   /*json_in=*/true,
                                   {validate_tool(status_schema())}});
    server_->start();
  }
  void TearDown() override {
    server_->stop();
    server_.reset();
    client_.reset();
    bus_.unsubscribe("exit", this);
    trust_.reset();
    log::shutdown();
  }

  HttpAnswer call(const std::string& method, const std::string& target, std::map<std::string, std::string> headers = {},
                  const std::optional<std::string>& body = std::nullopt) {
    return testing::call(server_->port(), method, target, std::move(headers), body);
  }
  std::string error_log() const { return testing::read_file(logs_ / "error.log"); }

  testing::TempDir logs_;
  ManualClock clock_;  // the refusal log's
  std::unique_ptr<DomainTrust> trust_;
  Bus bus_;
  std::unique_ptr<FrameEndpoints> client_;
  std::unique_ptr<WebServer> server_;
  std::atomic<int> exits_{0};
  std::atomic<int> handled_{0};
};

TEST_F(CorsTest, PreflightFromAVerifiedOrigin) {
  HttpAnswer a = call("OPTIONS", "/quildo/probe",
                      {{"Origin", VERIFIED_ORIGIN},
                       {"Access-Control-Request-Method", "POST"},
                       {"Access-Control-Request-Headers", "content-type"},
                       {"Access-Control-Request-Private-Network", "true"}});
  ASSERT_EQ(a.status, 204) << a.error;
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(a.headers.count("content-type"), 0u);
  for (const auto& [name, value] : PREFLIGHT) {
    SCOPED_TRACE(name);
    ASSERT_EQ(a.headers.count(name), 1u);
    EXPECT_EQ(a.headers.at(name), value);
  }
  EXPECT_EQ(a.headers["access-control-allow-origin"], VERIFIED_ORIGIN);
  EXPECT_EQ(a.headers["access-control-allow-private-network"], "true");
  EXPECT_EQ(a.headers["server"], "VantrelQuildo/2.4.12.82");
  EXPECT_EQ(handled_.load(), 0);
  EXPECT_EQ(error_log().find("Origin validation failed"), std::string::npos);
}

// Preflights are answered alike everywhere, also where no endpoint exists; the grant depends on
// the origin alone, and a request without an Origin causes no domain check at all.
TEST_F(CorsTest, PreflightsWithoutAGrant) {
  struct Case {
    std::string target;
    std::optional<std::string> origin;
    std::string logged;  // the failure after "Origin validation failed. ", "" when none
  };
  const std::vector<Case> cases = {
      {"/quildo/probe", UNVERIFIED_ORIGIN, "'Should be a legitimate Vantrel domain'"},
      {"/quildo/probe", VERIFIED_ORIGIN + "/", "'Should be an URL'"},
      {"/quildo/probe", VERIFIED_ORIGIN + "/quildo", "'Should be an URL'"},
      {"/quildo/probe", "http://localhost:4443", "'Should be https scheme'"},
      {"/quildo/probe", "null", "'Should be an URL'"},
      {"/quildo/probe", std::nullopt, ""},
      {"/quildo/nowhere", UNVERIFIED_ORIGIN, "'Should be a legitimate Vantrel domain'"},
      {"/quildo/version", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " from " + c.origin.value_or("(none)"));
    clock_.advance(61);  // past the interval of the refusal log: every refusal is written
    testing::write_file(logs_ / "error.log", "");
    std::map<std::string, std::string> headers = {{"Access-Control-Request-Method", "POST"},
                                                  {"Access-Control-Request-Private-Network", "true"}};
    if (c.origin) headers["Origin"] = *c.origin;
    HttpAnswer a = call("OPTIONS", c.target, headers);
    EXPECT_EQ(a.status, 204) << a.error;
    EXPECT_EQ(a.body, "");
    EXPECT_EQ(a.headers.count("content-type"), 0u);
    EXPECT_EQ(a.headers["access-control-allow-methods"], "GET, POST, OPTIONS");
    EXPECT_EQ(a.headers.count("access-control-allow-origin"), 0u);
    EXPECT_EQ(a.headers.count("access-control-allow-private-network"), 0u);
    const std::string log = error_log();
    if (c.logged.empty()) {
      EXPECT_EQ(log.find("Origin validation failed"), std::string::npos) << log;
      EXPECT_EQ(log.find("UTIL "), std::string::npos) << "a domain check ran: " << log;
    } else {
      EXPECT_NE(log.find("ERROR ["), std::string::npos);
      EXPECT_NE(log.find("CLIENT   Origin validation failed. " + c.logged + "\n"), std::string::npos) << log;
    }
  }
  EXPECT_EQ(handled_.load(), 0);
}

// A flood of foreign origins writes ten lines per kind of refusal and minute, and the next line
// tells how many were left out; another kind of refusal is written at once.
TEST_F(CorsTest, RepeatedRefusalsAreWrittenTenTimesAMinuteWithTheirCount) {
  auto preflight = [&](const std::string& origin) {
    return call("OPTIONS", "/quildo/probe", {{"Origin", origin}, {"Access-Control-Request-Method", "POST"}});
  };
  auto lines = [&](const std::string& text) {
    const std::string log = error_log();
    std::size_t count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  };
  const std::string foreign = "Origin validation failed. 'Should be a legitimate Vantrel domain'";
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(preflight("https://127.0.0." + std::to_string(i + 2) + ":4443").status, 204);
  }
  EXPECT_EQ(lines(foreign), 10u) << error_log();
  EXPECT_EQ(preflight("http://localhost:4443").status, 204);
  EXPECT_EQ(lines("Origin validation failed. 'Should be https scheme'"), 1u) << error_log();

  clock_.advance(61);
  EXPECT_EQ(preflight("https://127.0.0.99:4443").status, 204);
  EXPECT_EQ(lines(foreign), 11u) << error_log();
  EXPECT_NE(error_log().find(foreign + " (and 20 more like it)"), std::string::npos) << error_log();
  // The verified page is granted all the while.
  EXPECT_EQ(preflight(VERIFIED_ORIGIN).headers["access-control-allow-origin"], VERIFIED_ORIGIN);
}

// Other methods go on to their endpoint whatever the origin check says; only a verified origin
// gets the grant, also on error answers, and no answer but a preflight has the preflight headers.
TEST_F(CorsTest, RequestsGoOnAndCarryTheGrantOnlyForAVerifiedOrigin) {
  struct Case {
    std::string method;
    std::string target;
    std::optional<std::string> body;
    std::optional<std::string> origin;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "/quildo/version", std::nullopt, VERIFIED_ORIGIN, 200},
      {"GET", "/quildo/version", std::nullopt, UNVERIFIED_ORIGIN, 200},
      {"GET", "/quildo/version", std::nullopt, std::nullopt, 200},
      {"POST", "/quildo/probe", R"({"tokens": [1]})", VERIFIED_ORIGIN, 200},
      {"POST", "/quildo/probe", R"({"tokens": [1]})", UNVERIFIED_ORIGIN, 200},
      {"POST", "/quildo/probe", R"({"tokens": "1"})", VERIFIED_ORIGIN, 400},
      {"DELETE", "/quildo/version", std::nullopt, VERIFIED_ORIGIN, 405},
      {"GET", "/quildo/nowhere", std::nullopt, VERIFIED_ORIGIN, 404},
  };
  int expected_handled = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " from " + c.origin.value_or("(none)"));
    std::map<std::string, std::string> headers;
    if (c.body) headers["Content-Type"] = "application/json";
    if (c.origin) headers["Origin"] = *c.origin;
    HttpAnswer a = call(c.method, c.target, headers, c.body);
    EXPECT_EQ(a.status, c.status) << a.error;
    if (c.origin == VERIFIED_ORIGIN) {
      EXPECT_EQ(a.headers["access-control-allow-origin"], VERIFIED_ORIGIN);
    } else {
      EXPECT_EQ(a.headers.count("access-control-allow-origin"), 0u);
    }
    EXPECT_EQ(a.headers.count("access-control-max-age"), 0u);
    if (c.target == "/quildo/probe" && c.status == 200) ++expected_handled;
  }
  EXPECT_EQ(handled_.load(), expected_handled);
}

// A page on any web site can post a form to /quildo/terminate without a preflight; only a
// verified cloud domain (or a local tool, which sends no Origin) may end Quildo.
TEST_F(CorsTest, TerminateFromAnUnverifiedOriginIsRefused) {
  const std::vector<std::string> foreign = {UNVERIFIED_ORIGIN, "null", VERIFIED_ORIGIN + "/page",
                                            "http://localhost:4443"};
  for (const std::string& origin : foreign) {
    SCOPED_TRACE(origin);
    HttpAnswer a =
        call("POST", "/quildo/terminate", {{"Origin", origin}, {"Content-Type", "application/x-www-form-urlencoded"}},
             std::string("force="));
    EXPECT_EQ(a.status, 403) << a.error;
    EXPECT_EQ(a.body, testing::DEFAULT_ERROR_BODY);
    EXPECT_NE(error_log().find("Refusing to terminate for the unverified origin " + log::quote(origin)),
              std::string::npos);
  }
  EXPECT_EQ(exits_.load(), 0);
  EXPECT_FALSE(bus_.exited());

  HttpAnswer verified = call("POST", "/quildo/terminate", {{"Origin", VERIFIED_ORIGIN}});
  EXPECT_EQ(verified.status, 200) << verified.error;
  EXPECT_EQ(verified.headers["access-control-allow-origin"], VERIFIED_ORIGIN);
  EXPECT_EQ(exits_.load(), 1);
}

TEST_F(CorsTest, TerminateWithoutAnOriginStillWorks) {
  HttpAnswer a = call("POST", "/quildo/terminate");
  EXPECT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(a.body, R"({"status": "success"})");
  EXPECT_EQ(exits_.load(), 1);
}

// The hook runs at the resolve point ahead of "validate", and an origin check that fails
// unexpectedly (not a refusal) only withholds the grant: the request goes on.
TEST(CorsHook, AFailingCheckNeverEndsARequest) {
  testing::TempDir logs;
  log::init(logs.path(), log::LEVEL_DEBUG, /*capture_stderr=*/false);
  ManualClock clock;
  const CORS cors(std::make_shared<FailingRule>(), clock);
  const ToolSpec tool = cors.tool();
  EXPECT_EQ(tool.name, "cors");
  EXPECT_EQ(tool.point, ToolPoint::on_resolve);
  EXPECT_LT(tool.priority, VALIDATE_TOOL_PRIORITY);

  WebServer server(testing::test_tls_config());
  server.add_tool(tool);
  server.add_endpoint(Endpoint{"/quildo/version", {"GET"}, [](Exchange& e) { e.answer_json(SUCCESS_DICTIONARY); }});
  server.start();
  HttpAnswer get = testing::call(server.port(), "GET", "/quildo/version", {{"Origin", VERIFIED_ORIGIN}});
  EXPECT_EQ(get.status, 200) << get.error;
  EXPECT_EQ(get.headers.count("access-control-allow-origin"), 0u);
  HttpAnswer preflight = testing::call(server.port(), "OPTIONS", "/quildo/version", {{"Origin", VERIFIED_ORIGIN}});
  EXPECT_EQ(preflight.status, 204) << preflight.error;
  EXPECT_EQ(preflight.headers.count("access-control-allow-origin"), 0u);
  server.stop();
  EXPECT_NE(testing::read_file(logs / "error.log").find("Origin validation failed. 'database is locked'"),
            std::string::npos);
  log::shutdown();
}

}  // namespace
}  // namespace quildo

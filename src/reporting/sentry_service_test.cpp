// SPDX-License-Identifier: Apache-2.0
#include "reporting/sentry_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "const/client_const.hpp"
#include "core/bus.hpp"
#include "core/log.hpp"
#include "core/task.hpp"
#include "core/thread_name.hpp"
#include "reporting/sentry_client.hpp"
#include "reporting/sentry_transport.hpp"
#include "sim/cloud_sim.hpp"
#include "sim/sentry_routes.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

namespace quildo {
namespace {

using Lost = std::map<std::pair<std::string, std::string>, long long>;
using nlohmann::json;

constexpr double START = 1'765'880'000.0;  // 2025-12-16 10:13:20 UTC

// Each test gets its own simulated cloud, log directory, manual clock and bus. Services are built
// through service(), so every one is attached to the error log and is reset in TearDown.
class ServiceTest : public ::testing::Test {
 protected:
  // The log is set up before any service exists, because attach_to_error_log adds its sink after
  // log::init.
  void SetUp() override {
    sim_.start();
    log::init(logs_.path(), log::LEVEL_DEBUG, /*capture_stderr=*/false);
  }
  void TearDown() override {
    // The service goes first, so its destructor clears the gate before the log shuts down. The
    // simulator stops last, after any delivery the service might still make.
    service_.reset();
    log::shutdown();
    sim_.stop();
  }

  // The two DSNs point at the simulated endpoint with project ids 42 and 43, so a test can tell
  // which one was chosen from transport()->dsn().project_id. Online state comes from an atomic, so
  // the test thread can flip it while a task worker reads it.
  SentryServiceOptions options(std::optional<std::string> env = std::nullopt) {
    SentryServiceOptions o;
    o.env_value = std::move(env);
    o.dsn_prod = endpoint_.dsn("42");
    o.dsn_qa = endpoint_.dsn("43");
    o.version_display = "2.4.12.82";
    o.platform_name = "Windows";
    o.os_version = "10.0.19045";
    o.arch = "64bit";
    o.server_name = "desk-7";
    o.http.ca_file = testing::dev_root_ca();
    o.online = [this] { return online_.load(); };
    return o;
  }

  SentryService& service(SentryServiceOptions o) {
    // The assignment destroys any previous service, and that clears its gate. A sink left from
    // that service then finds nobody, and only the new service, attached below, gets records.
    service_ = std::make_unique<SentryService>(bus_, std::move(o), clock_);
    service_->attach_to_error_log();
    return *service_;
  }

  // The events the endpoint received, parsed.
  std::vector<json> events() const {
    std::vector<json> out;
    for (const sim::SentryReceipt& r : endpoint_.receipts()) {
      // Only "store" receipts are plain events. Envelope receipts (client reports, wrapped events)
      // are left out, so event counts ignore them.
      if (r.endpoint == "store") out.push_back(json::parse(r.body));
    }
    return out;
  }

  std::string error_log() const { return testing::read_file(logs_ / "error.log"); }

  testing::TempDir logs_;
  ManualClock clock_{START};
  Bus bus_;
  sim::CloudSim sim_;
  sim::SentryEndpoint endpoint_{sim_};
  std::atomic<bool> online_{true};
  std::unique_ptr<SentryService> service_;
};

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // The search restarts one byte after each hit, so overlapping hits count: "aaa" holds "aa"
  // twice.
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(ServiceTest, TheEnvironmentVariableChoosesDsnAndStartingRate) {
  struct Case {
    std::optional<std::string> env;
    std::string environment;
    double rate;
    std::string project;
  };
  // Only the exact text "qa" selects qa, because the constructor compares for equality without
  // trimming or case folding. So "QA" and "qa " fall to prod with project 42.
  const std::vector<Case> cases = {
      {std::nullopt, "prod", 0.0, "42"}, {"", "prod", 0.0, "42"},     {"QA", "prod", 0.0, "42"},
      {"qa ", "prod", 0.0, "42"},        {"prod", "prod", 0.0, "42"}, {"qa", "qa", 1.0, "43"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    // Each case logs to its own directory, named by environment and case index, so the count below
    // sees only this service's start-up lines.
    log::init(logs_.path() / c.environment / std::to_string(&c - cases.data()), log::LEVEL_DEBUG, false);
    SentryService& s = service(options(c.env));
    EXPECT_EQ(s.environment(), c.environment);
    EXPECT_EQ(s.accept_all(), c.environment == "qa");
    EXPECT_EQ(s.sample_rate(), c.rate);
    EXPECT_EQ(s.transport()->dsn().project_id, c.project);
    const std::string lines =
        testing::read_file(logs_.path() / c.environment / std::to_string(&c - cases.data()) / "error.log");
    // In qa the init call forces the rate to 1.0, which differs from the stored 0.0, so it is
    // logged once. In prod 0.0 equals the stored rate, so update_sample_rate returns before
    // logging.
    EXPECT_EQ(count_of(lines, "Updating sentry sample rate to 1.0 (init)"), c.environment == "qa" ? 1u : 0u);
  }
}

// With accept_all every rate becomes 1.0, which already equals the stored rate, so each call
// returns early and the error log stays byte for byte the same.
TEST_F(ServiceTest, InQaEveryRateIsOneAndNothingIsLogged) {
  SentryService& s = service(options("qa"));
  const std::string before = error_log();
  s.update_sample_rate(0.2);
  s.update_sample_rate(0.0, "config update");
  EXPECT_EQ(s.sample_rate(), 1.0);
  EXPECT_EQ(error_log(), before);
}

TEST_F(ServiceTest, ARateChangeIsLoggedOnceWithItsReason) {
  SentryService& s = service(options());
  // 0.25 is stored and logged. The repeated 0.25 returns early, 7.0 is clamped to 1.0 and logged,
  // and NaN returns before the clamp, leaving 1.0 and exactly two log lines.
  s.update_sample_rate(0.25);
  s.update_sample_rate(0.25);
  s.update_sample_rate(7.0, "config update");
  s.update_sample_rate(std::nan(""));
  EXPECT_EQ(s.sample_rate(), 1.0);
  const std::string lines = error_log();
  EXPECT_EQ(count_of(lines, "Updating sentry sample rate to 0.25 (config update)"), 1u);
  EXPECT_EQ(count_of(lines, "Updating sentry sample rate to 1.0 (config update)"), 1u);
  EXPECT_EQ(count_of(lines, "Updating sentry sample rate"), 2u);
}

// The starting prod rate 0.0 drops the first record at capture, and the transport counts it as
// lost under ("error", "sample_rate"). It never enters the queue, so the later tick sends only the
// /b.docx record.
TEST_F(ServiceTest, InProdNothingLeavesUntilARateIsApplied) {
  SentryService& s = service(options());
  log::error("Cannot upload {!r}", CTX_MONITOR, "/a.docx");
  s.tick(TASK_ACTIVE, true);
  EXPECT_TRUE(endpoint_.receipts().empty());
  EXPECT_EQ(s.transport()->lost_events(), (Lost{{{"error", "sample_rate"}, 1}}));

  s.update_sample_rate(1.0);
  log::error("Cannot upload {!r}", CTX_MONITOR, "/b.docx");
  s.tick(TASK_ACTIVE, true);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0]["logentry"]["formatted"], "Cannot upload '/b.docx'");
}

TEST_F(ServiceTest, SamplingKeepsAnEventWithTheProbabilityOfTheRate) {
  // With rate 0.3 a draw keeps the event only when it is below the rate: 0.29 and 0.0 keep records
  // 0 and 3, while 0.3, 0.31 and 0.99 drop three records, counted as lost.
  std::vector<double> draws = {0.29, 0.3, 0.31, 0.0, 0.99};
  std::size_t next = 0;
  SentryServiceOptions o = options();
  o.random = [&] { return draws[next++ % draws.size()]; };
  SentryService& s = service(std::move(o));
  s.update_sample_rate(0.3);
  for (int i = 0; i < 5; ++i) log::error("error {}", CTX_UTIL, i);
  s.tick(TASK_ACTIVE, true);
  std::vector<std::string> sent;
  for (const json& e : events()) sent.push_back(e["logentry"]["formatted"]);
  EXPECT_EQ(sent, (std::vector<std::string>{"error 0", "error 3"}));
  EXPECT_EQ(s.transport()->lost_events(), (Lost{{{"error", "sample_rate"}, 3}}));
}

// Three events are expected: the warning is below error level and is ignored. log::exception
// inside the catch adds the thrown error. The inner scope replaces user and domain for the
// critical record, and the record logged after join has no scope at all.
TEST_F(ServiceTest, AnErrorRecordCarriesTheTagsContextsAndUserOfItsScope) {
  SentryService& s = service(options());
  s.update_sample_rate(1.0);
  std::thread worker([] {
    name_this_thread("WORKER-7");
    auto scope = SentryService::push_scope("alice", "acme", "3f2b8c1e-1d2a-4c55-9a0e-0c7d8e9f1a2b");
    log::warn("Only a warning", CTX_CLIENT);
    try {
      throw std::runtime_error("disk full");
    } catch (const std::exception&) {
      log::exception("Cannot save {!r}", CTX_CLIENT, "/Plans/q3.xlsx");
    }
    {
      auto inner = push_scope("bob", "other", "dev-2");
      log::log(log::LEVEL_CRITICAL, "Inner", CTX_CLIENT);
    }
  });
  worker.join();
  log::error("Outside any scope", CTX_UTIL);
  s.tick(TASK_ACTIVE, true);

  const std::vector<json> sent = events();
  ASSERT_EQ(sent.size(), 3u);
  const json& e = sent[0];
  EXPECT_EQ(e["event_id"].get<std::string>().size(), 32u);
  // The manual clock never advances here, so the event time equals START.
  EXPECT_EQ(e["timestamp"], "2025-12-16T10:13:20.000000Z");
  EXPECT_EQ(e["level"], "error");
  EXPECT_EQ(e["logger"], "CLIENT");
  EXPECT_EQ(e["logentry"]["formatted"], "Cannot save '/Plans/q3.xlsx'");
  EXPECT_EQ(e["exception"]["values"][0]["type"], "std::runtime_error");
  EXPECT_EQ(e["exception"]["values"][0]["value"], "disk full");
  EXPECT_EQ(e["release"], "2.4.12");
  EXPECT_EQ(e["environment"], "prod");
  // server_name survives remove_sensitive_data because the client options set send_default_pii to
  // true.
  EXPECT_EQ(e["server_name"], "desk-7");
  // The scope puts only the username into user; domain and device_id appear as tags beside the
  // service's own build_ver and start_time.
  EXPECT_EQ(e["user"], json({{"username", "alice"}}));
  EXPECT_EQ(e["tags"], json({{"build_ver", "2.4.12.82"},
                             {"start_time", "2025-12-16 10:13:20"},
                             {"domain", "acme"},
                             {"device_id", "3f2b8c1e-1d2a-4c55-9a0e-0c7d8e9f1a2b"}}));
  EXPECT_EQ(e["contexts"]["platform"], json({{"name", "Windows"}, {"version", "10.0.19045"}, {"arch", "64bit"}}));
  // process_name is the option's default, and thread_name is what the worker set through
  // name_this_thread before logging.
  EXPECT_EQ(e["extra"], json({{"process_name", "quildo"}, {"thread_name", "WORKER-7"}}));
  EXPECT_EQ(e["sdk"]["name"], "sentry.cpp.quildo");

  // LEVEL_CRITICAL is reported as "fatal", and the inner scope's values override the outer ones
  // for that record.
  EXPECT_EQ(sent[1]["level"], "fatal");
  EXPECT_EQ(sent[1]["user"], json({{"username", "bob"}}));
  EXPECT_EQ(sent[1]["tags"]["domain"], "other");

  EXPECT_EQ(sent[2]["logentry"]["formatted"], "Outside any scope");
  EXPECT_FALSE(sent[2].contains("user"));
  EXPECT_FALSE(sent[2]["tags"].contains("domain"));
  EXPECT_FALSE(sent[2]["tags"].contains("device_id"));
}

TEST_F(ServiceTest, NoSecretLeavesInAnEvent) {
  SentryService& s = service(options("qa"));
  struct Case {
    std::string message;
    std::string secret;
  };
  // The cases exercise both patterns and log::mask_secrets. For example,
  // "ACCESS%5Ftoken=pct-encoded-ac" is still caught because the word pattern's prefix and
  // separator are optional, so "token=" alone matches. "lockToken" matches caselessly, and
  // "cookies {...}" uses the pattern's JSON-object branch.
  const std::vector<Case> cases = {
      {"GET /quildo/oauth?access_token=7d1c2a9e-secret-ac&device_id=x", "7d1c2a9e-secret-ac"},
      {"GET /quildo/oauth?ACCESS%5Ftoken=pct-encoded-ac", "pct-encoded-ac"},
      {R"(Lock body {"action": "lock", "lock_token": "lk-0c5e11"})", "lk-0c5e11"},
      {"Unlock failed, lockToken=lk-77aa2", "lk-77aa2"},
      {"Header Authorization: Bearer br-3141592", "br-3141592"},
      {"Header Authorization: OAUTH oauth_token=oa-2718,oauth_version=2.0", "oa-2718"},
      {"Cookie: JSESSIONID=js-0001; other=ck-second", "ck-second"},
      {R"(Stored cookies {"JSESSIONID": "js-9999", "xsrf": "xs-5555"})", "xs-5555"},
      {"set-cookie: session=sc-4242; Path=/", "sc-4242"},
      {"Refresh failed: refresh_token=rt-1234", "rt-1234"},
      {"password: pw-hunter2", "pw-hunter2"},
  };
  // The message goes in as an argument to "{}", so braces and percent signs in it are never read
  // as format text.
  for (const Case& c : cases) log::error("{}", CTX_CLIENT, c.message);
  // The scope's values too (a user name is never a secret, but the hook sees every text).
  {
    // scrub_all walks every string of the event, so "token=tk-in-scope" in the user name is masked
    // like any message text.
    auto scope = push_scope("carol token=tk-in-scope", "acme", "dev-1");
    log::error("scoped", CTX_CLIENT);
  }
  s.tick(TASK_ACTIVE, true);
  const auto receipts = endpoint_.receipts();
  ASSERT_EQ(receipts.size(), cases.size() + 1);
  std::string all;
  for (const auto& r : receipts) all += r.body + "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(all.find(c.secret), std::string::npos);
  }
  EXPECT_EQ(all.find("tk-in-scope"), std::string::npos);
  // Only the matched value group is replaced, so text around it stays: device_id is not a secret
  // name, and the words before the lock body remain.
  EXPECT_NE(all.find("device_id=x"), std::string::npos);
  EXPECT_NE(all.find("Lock body"), std::string::npos);
  EXPECT_NE(all.find("[Filtered]"), std::string::npos);
}

TEST_F(ServiceTest, EveryValueOfAnEventIsBounded) {
  SentryService& s = service(options("qa"));
  // The message is far larger than any bound. The three scope values of 5000 bytes each exceed the
  // value and tag bounds checked below.
  const std::string huge(200000, 'x');
  {
    auto scope = push_scope(std::string(5000, 'u'), std::string(5000, 'd'), std::string(5000, 'i'));
    log::error("{}", CTX_CLIENT, huge);
    std::string lines;
    for (int i = 0; i < 100; ++i) lines += std::string(1000, 'y') + "\n  ";
    // The second record is written directly with a ready traceback whose last line names the
    // exception. Its context has trailing spaces, which emit trims.
    log::write(log::LEVEL_ERROR, "CLIENT  ", lines,
               "Traceback (most recent call last):\n  std::runtime_error: " + huge);
  }
  s.tick(TASK_ACTIVE, true);
  const std::vector<json> sent = events();
  ASSERT_EQ(sent.size(), 2u);
  for (const json& e : sent) {
    EXPECT_LE(e["logentry"]["formatted"].get<std::string>().size(), sentry::MAX_MESSAGE_BYTES);
    EXPECT_LE(e["user"]["username"].get<std::string>().size(), sentry::MAX_VALUE_BYTES);
    EXPECT_LE(e["tags"]["domain"].get<std::string>().size(), sentry::MAX_TAG_VALUE_BYTES);
    EXPECT_LE(e["tags"]["device_id"].get<std::string>().size(), sentry::MAX_TAG_VALUE_BYTES);
    // Beyond each field's bound, the serialised event as a whole must stay within 32 KiB.
    EXPECT_LE(e.dump().size(), 32u * 1024);
  }
  EXPECT_LE(sent[1]["exception"]["values"][0]["value"].get<std::string>().size(), sentry::MAX_MESSAGE_BYTES);
}

TEST_F(ServiceTest, AMalformedDsnTurnsReportingOffWithOneLine) {
  // Each DSN fails Dsn::parse, so no transport or client is built, and every later call below must
  // do nothing and must not throw.
  const std::vector<std::string> dsns = {"https://not-a-key@reports.example.com/1", "garbage", "http://x@y/1"};
  for (const std::string& dsn : dsns) {
    SCOPED_TRACE(dsn);
    log::init(logs_.path() / std::to_string(&dsn - dsns.data()), log::LEVEL_DEBUG, false);
    SentryServiceOptions o = options();
    o.dsn_prod = dsn;
    SentryService& s = service(std::move(o));
    EXPECT_FALSE(s.enabled());
    s.update_sample_rate(1.0);
    log::error("An error after all", CTX_UTIL);
    s.tick(TASK_ACTIVE, true);
    s.tick(TASK_SHUTDOWN, false);
    s.capture_uncaught(std::make_exception_ptr(std::runtime_error("x")));
    const std::string lines = testing::read_file(logs_.path() / std::to_string(&dsn - dsns.data()) / "error.log");
    EXPECT_EQ(count_of(lines, "Crash reports are off"), 1u);
    // The warning carries the parser's message; the key part of the first DSN must not appear in
    // the log.
    EXPECT_EQ(count_of(lines, "not-a-key"), 0u);
  }
  EXPECT_TRUE(endpoint_.receipts().empty());
}

TEST_F(ServiceTest, TicksDeliverByTimeForcedWhenWokenAndNeverWhilePaused) {
  struct Case {
    std::string_view state;
    bool timeout;
    bool online;
    bool sends;
  };
  // A timed pass in the active state is unforced and asks online(). A woken pass in any state but
  // passive is forced, so it sends while offline. Passive sends nothing either way.
  const std::vector<Case> cases = {
      {TASK_ACTIVE, true, true, true},     {TASK_ACTIVE, true, false, false},   // the timed pass asks
      {TASK_ACTIVE, false, false, true},                                        // graceful: forced
      {TASK_SHUTDOWN, false, false, true},                                      // stop: forced
      {TASK_PASSIVE, true, true, false},   {TASK_PASSIVE, false, true, false},  // paused: nothing
  };
  SentryService& s = service(options("qa"));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state) + (c.timeout ? " timeout" : " woken") + (c.online ? " online" : " offline"));
    endpoint_.clear();
    online_ = c.online;
    log::error("one", CTX_UTIL);
    s.tick(c.state, c.timeout);
    EXPECT_EQ(endpoint_.receipts().size(), c.sends ? 1u : 0u);
    // An online timed pass then drains whatever the case left queued, so every case starts with an
    // empty queue.
    online_ = true;
    s.tick(TASK_ACTIVE, true);
    EXPECT_EQ(s.transport()->queue_length(), 0u);
  }
}

TEST_F(ServiceTest, TheUtilTaskDeliversAtStartAndOnceMoreWhenTheBusStops) {
  SentryService& s = service(options("qa"));
  online_ = false;  // the timed passes find no network; only the forced last one sends
  BackgroundTask task(bus_, s, periodic(SENTRY_DELIVERY_FREQUENCY, 0, 0), {}, "UTIL", clock_);
  log::error("before start", CTX_UTIL);
  task.start();
  // The worker is blocked on the manual clock, so its first timed pass has already run while
  // offline and left the record queued.
  ASSERT_TRUE(testing::eventually([&] { return clock_.waiters() > 0; }));
  EXPECT_TRUE(endpoint_.receipts().empty());
  EXPECT_EQ(s.transport()->queue_length(), 1u);

  online_ = true;
  // Advancing one period wakes the timed pass, which now finds the network and sends the queued
  // record.
  clock_.advance(SENTRY_DELIVERY_FREQUENCY);
  ASSERT_TRUE(testing::eventually([&] { return endpoint_.receipts().size() == 1; }));

  online_ = false;
  log::error("while running", CTX_UTIL);
  // stop() ends with a forced pass, so the record logged while offline is still sent before the
  // task reaches TASK_VOID.
  task.stop();
  EXPECT_EQ(task.state(), TASK_VOID);
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(events()[1]["logentry"]["formatted"], "while running");
}

TEST_F(ServiceTest, AnUncaughtErrorIsSentAtOnceAsFatal) {
  SentryService& s = service(options("qa"));
  online_ = false;
  // capture_uncaught delivers with force, so the event leaves at once even though online() returns
  // false.
  s.capture_uncaught(std::make_exception_ptr(std::runtime_error("the database is gone")));
  const std::vector<json> sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["level"], "fatal");
  EXPECT_EQ(sent[0]["exception"]["values"][0]["value"], "the database is gone");
  EXPECT_EQ(sent[0]["exception"]["values"][0]["mechanism"]["handled"], false);
}

TEST_F(ServiceTest, RecordsLoggedAfterTheServiceIsGoneReachNobody) {
  service(options("qa"));
  service_.reset();
  // The gate was cleared by the destructor, so the sink skips the service, but the record still
  // reaches the log file.
  log::error("after the service", CTX_UTIL);
  EXPECT_NE(error_log().find("after the service"), std::string::npos);
}

// ---- the independent reading ------------------------------------------------------------------

std::optional<std::filesystem::path> find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / program;
    if (std::filesystem::exists(candidate)) return candidate;
    // When no colon remains, the last entry has been tried and rest becomes empty, which ends the
    // loop.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return std::nullopt;
}

TEST_F(ServiceTest, AnIndependentParserReadsWhatWasSent) {
  const std::optional<std::filesystem::path> node = find_on_path("node");
  if (!node) GTEST_SKIP() << "node is not installed: the reports are not read back by the independent parser";
  const std::filesystem::path check_dir = QUILDO_NODE_CHECK_DIR;
  ASSERT_TRUE(std::filesystem::exists(check_dir / "node_modules" / "@sentry" / "core"))
      << "the parser is missing: run scripts/setup.sh (npm ci --prefix tests/node)";

  SentryServiceOptions o = options("qa");
  // Client reports are enabled so the lost-event record below produces a client_report envelope as
  // a second receipt.
  o.send_client_reports = true;
  SentryService& s = service(std::move(o));
  {
    auto scope = push_scope("alice", "acme", "3f2b8c1e-1d2a-4c55-9a0e-0c7d8e9f1a2b");
    log::error("Upload of {!r} failed: {}", CTX_MONITOR, "/Pl\xc3\xa4ne/q3.xlsx", "line one\nline two");
  }
  // Two events lost to queue overflow are recorded, so the report's discarded_events must show
  // quantity 2.
  s.transport()->record_lost_event("queue_overflow", std::string("error"), nullptr, 2);
  s.tick(TASK_ACTIVE, true);
  // The event as it was sent, once more inside an envelope.
  ASSERT_EQ(events().size(), 1u);
  const json sent_event = events()[0];
  sentry::Envelope envelope;
  // The wrapping envelope reuses the event id and carries the public DSN in its headers, as an
  // envelope sent with an event would.
  envelope.headers = {{"event_id", sent_event["event_id"]}, {"dsn", s.transport()->dsn().public_dsn()}};
  envelope.items.push_back(sentry::EnvelopeItem::json("event", sent_event));
  s.transport()->capture_envelope(envelope);
  s.tick(TASK_ACTIVE, true);

  testing::TempDir dir;
  int n = 0;
  for (const sim::SentryReceipt& r : endpoint_.receipts()) {
    // Receipts are written in arrival order under their index. Store bodies get ".json" and
    // envelope bodies ".envelope", so the reader knows how to parse each one.
    testing::write_file(dir / (std::to_string(n++) + (r.endpoint == "store" ? ".json" : ".envelope")), r.body);
  }
  ASSERT_EQ(n, 3);  // the event, the client report, the envelope with the event
  // The DSN goes in under a separate name so the reader handles it after the three receipts,
  // giving the fourth parsed entry.
  testing::write_file(dir / "9.dsn", endpoint_.dsn("42"));
  const std::filesystem::path out = dir / "parsed.out";
  testing::ChildProcess reader({node->string(), (check_dir / "read_reports.mjs").string(), dir.path().string()}, {},
                               out);
  ASSERT_EQ(reader.wait(60), 0) << testing::read_file(out);
  const json parsed = json::parse(testing::read_file(out));
  ASSERT_EQ(parsed.size(), 4u) << parsed.dump();

  // The event, read with JSON.parse, carries what the scope and the service set.
  const json& event = parsed[0]["event"];
  // The newline from the log argument comes back as a backslash followed by n in the formatted
  // text, not as a raw line break.
  EXPECT_EQ(event["logentry"]["formatted"], "Upload of '/Pl\xc3\xa4ne/q3.xlsx' failed: line one\\nline two");
  EXPECT_EQ(event["user"]["username"], "alice");
  EXPECT_EQ(event["tags"]["domain"], "acme");
  EXPECT_EQ(event["tags"]["device_id"], "3f2b8c1e-1d2a-4c55-9a0e-0c7d8e9f1a2b");
  EXPECT_EQ(event["tags"]["build_ver"], "2.4.12.82");
  EXPECT_EQ(event["tags"]["start_time"], "2025-12-16 10:13:20");
  EXPECT_EQ(event["contexts"]["platform"]["name"], "Windows");
  EXPECT_EQ(event["environment"], "qa");
  EXPECT_EQ(event["release"], "2.4.12");

  // The client report, through parseEnvelope.
  const json& report = parsed[1];
  ASSERT_EQ(report["items"].size(), 1u);
  EXPECT_EQ(report["items"][0]["header"]["type"], "client_report");
  EXPECT_EQ(report["items"][0]["payload"]["discarded_events"],
            json::parse(R"([{"reason":"queue_overflow","category":"error","quantity":2}])"));

  // The envelope holds the very same event.
  const json& wrapped = parsed[2];
  EXPECT_EQ(wrapped["headers"]["event_id"], sent_event["event_id"]);
  ASSERT_EQ(wrapped["items"].size(), 1u);
  EXPECT_EQ(wrapped["items"][0]["header"]["type"], "event");
  // The event inside the envelope must parse to exactly what the store receipt parsed to.
  EXPECT_EQ(wrapped["items"][0]["payload"], event);

  // The parser reads our DSN as we do.
  const json& dsn = parsed[3]["dsn"];
  EXPECT_EQ(dsn["protocol"], "https");
  EXPECT_EQ(dsn["publicKey"], std::string(sim::SENTRY_SIM_KEY));
  EXPECT_EQ(dsn["projectId"], "42");
  // The port is compared as text, because the parser reports it as a string.
  EXPECT_EQ(dsn["port"], std::to_string(sim_.port()));
}

}  // namespace
}  // namespace quildo

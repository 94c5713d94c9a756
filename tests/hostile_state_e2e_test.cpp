// SPDX-License-Identifier: Apache-2.0
// End-to-end tests of local state that a hostile page or a damaged home folder can reach: an
// exploding config.txt, a database file that cannot serve, and a flood of invented origins while
// the user's own cloud page keeps working. The installed quildo executable runs with a temporary
// HOME; run them under `flock /tmp/quildo-9404.lock`, as every test that listens on port 9404.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "sim/cloud_sim.hpp"
#include "state/db.hpp"
#include "support/process.hpp"
#include "support/quildo_service.hpp"
#include "support/test_support.hpp"

namespace quildo::testing {
namespace {

std::string file_or_empty(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) ? read_file(path) : "";
}

// Values that refer to each other 7 times over 9 levels: a few hundred bytes that would expand
// to gigabytes.
std::string exploding_config() {
  std::string text = "server = %(l9)s\nl0 = 0123456789\n";
  for (int level = 1; level <= 9; ++level) {
    text += "l" + std::to_string(level) + " =";
    for (int i = 0; i < 7; ++i) text += " %(l" + std::to_string(level - 1) + ")s";
    text += "\n";
  }
  return text;
}

TEST(HostileState, ExplodingConfigIsSetAsideAndTheServiceRunsOnDefaults) {
  QuildoService service;
  const std::string config = exploding_config();
  ASSERT_LT(config.size(), 600u);
  service.write_config(config);
  ASSERT_TRUE(service.start()) << service.failure();
  EXPECT_EQ(service.call("GET", "/quildo/version").status, 200);
  const std::string log = read_file(service.log_dir() / "error.log");
  EXPECT_NE(log.find("ERROR [", 0), std::string::npos);
  EXPECT_NE(log.find("UTIL  Cannot parse config file " + std::string("'") +
                     (service.config_dir() / "config.txt").string() + "': Value substitution makes option 'l5'"),
            std::string::npos)
      << log;
}

TEST(HostileState, DatabaseThatCannotServeStopsStartUpWithItsReason) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& db)> arrange;
    std::string reason;
  };
  std::unique_ptr<ReadOnlyFile> read_only;
  const std::vector<Case> cases = {
      {"not a database", [](const auto& db) { write_file(db, std::string(2048, 'x') + " not a database\n"); },
       "file is not a database"},
      {"a folder", [](const auto& db) { std::filesystem::create_directories(db / "inside"); },
       "unable to open database file (Is a directory)"},
      {"read-only",
       [&](const auto& db) {
         db::Database(db).create();
         read_only = std::make_unique<ReadOnlyFile>(db);
       },
       "it can only be opened read-only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuildoService service;
    const std::filesystem::path db = service.config_dir() / "vantrel_edit.db";
    std::filesystem::create_directories(service.config_dir());
    c.arrange(db);
    if (read_only && !read_only->active()) GTEST_SKIP() << "no way to make a file read-only for this user here";

    EXPECT_FALSE(service.start());
    EXPECT_EQ(service.wait(15), 1) << service.console();
    const std::string line = "Quildo stopped: ";
    const std::string named = "database file '" + db.string() + "': " + c.reason;
    const std::string log = file_or_empty(service.log_dir() / "error.log");
    EXPECT_NE(log.find("ERROR ["), std::string::npos) << log;
    EXPECT_NE(log.find("CLIENT   " + line), std::string::npos) << log;
    EXPECT_NE(log.find(named), std::string::npos) << log;
    EXPECT_NE(service.console().find(line), std::string::npos) << service.console();
    EXPECT_NE(service.console().find(named), std::string::npos) << service.console();
    read_only.reset();
  }
}

TEST(HostileState, TokensAndControlCharactersFromRequestsNeverReachTheLogsRaw) {
  QuildoService service;
  ASSERT_TRUE(service.start()) << service.failure();
  const std::vector<std::string> targets = {
      "/quildo/status?access%5Ftoken=secret-one&x=1",
      "/quildo/status?ACCESS_TOKEN=secret-two",
      "/quildo/status?access_token%3Dsecret-three",
      "/quildo/access_token=secret-four\"tail",
  };
  for (const std::string& target : targets) service.call("GET", target, {{"Origin", "https://x.example"}});
  // Control characters in a header value make the request malformed: the server refuses it (400)
  // before any tool or log line sees the value.
  for (const std::string& target : targets) {
    EXPECT_EQ(service.call("GET", target, {{"Origin", "https://x.example\x1b[2J\x07"}}).status, 400);
  }
  EXPECT_EQ(service.call("OPTIONS", "/quildo/edit", {{"Origin", "https://a.example\x1b]0;title\x07"}}).status, 400);

  std::string all;
  for (const char* file : {"error.log", "access.log", "system.log"}) all += file_or_empty(service.log_dir() / file);
  EXPECT_NE(all.find("********-****-****-****-************"), std::string::npos) << all;
  for (const char* secret : {"secret-one", "secret-two", "secret-three", "secret-four", "tail"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << "\n" << all;
  }
  EXPECT_EQ(all.find_first_of("\x1b\x07"), std::string::npos) << all;
}

// Values that a terminal or a log viewer would act on, or that would flood a log, reach the logs of
// the running service escaped and cut: 8-bit C1 controls, invalid UTF-8, line and paragraph
// separators and bidirectional controls from a query and an Origin, a long User-Agent and a large
// body that the validator refuses.
TEST(HostileState, PoisonedValuesReachTheLogsEscapedAndCut) {
  QuildoService service;
  ASSERT_TRUE(service.start()) << service.failure();
  for (const char* device : {"%C2%9B2J", "%FF%FEx", "%E2%80%AEcod.exe", "a%E2%80%A8ERROR%20forged", "%E2%81%A6x"}) {
    SCOPED_TRACE(device);
    const HttpAnswer a =
        service.call("GET", std::string("/quildo/oauth?access_token=t&redirect_url=/&device_id=") + device);
    EXPECT_NE(a.status, 0) << a.error;
  }
  const std::vector<std::string> origins = {std::string("https://x.example\xc2\x9b") + "2J",
                                            "https://x.example\xe2\x80\xae", "https://\xff.example"};
  for (const std::string& origin : origins) {
    service.call("OPTIONS", "/quildo/edit", {{"Origin", origin}, {"Access-Control-Request-Method", "POST"}});
  }
  service.call("GET", "/quildo/version", {{"User-Agent", std::string(15 * 1024, 'u') + "\xc2\x9b"}});
  // A body the validator refuses, whole in its message were it not cut.
  const std::string big = R"({"tokens": [], "x": ")" + std::string(60 * 1024, 'v') + "\xe2\x80\xae" + R"("})";
  service.call("POST", "/quildo/edit", {{"Content-Type", "application/json"}}, big);

  std::size_t total = 0;
  for (const char* file : {"error.log", "access.log", "system.log"}) {
    SCOPED_TRACE(file);
    const std::string text = file_or_empty(service.log_dir() / file);
    EXPECT_EQ(log_text_problem(text, log::MAX_LOG_LINE_BYTES), "");
    total += text.size();
  }
  EXPECT_NE(file_or_empty(service.log_dir() / "error.log").find("\\xc2\\x9b2J"), std::string::npos)
      << "the C1 control is written escaped";
  EXPECT_LT(total, 128 * 1024u) << "a few requests of 75 KiB leave a few dozen KiB of log";
}

// The user's cloud page was verified earlier (its record is stored); a hostile page then sends
// preflights with ever new origins whose hosts accept connections and never answer.
TEST(HostileState, OriginFloodDoesNotDelayTheVerifiedCloudPage) {
  sim::CloudSim cloud;
  cloud.start();
  const std::string origin = cloud.url();  // "https://127.0.0.1:<port>"
  SilentListener silent;

  QuildoService service;
  service.write_config("server = 127.0.0.1:" + std::to_string(cloud.port()) + "\n");
  {
    // The statement as the cloud serves it, stored as an earlier visit would have stored it.
    HttpCall fetch;
    fetch.url = origin + "/rest/public/1.0/workgroup/signature?revision=1";
    fetch.ca_file = dev_root_ca();
    const HttpAnswer statement = http_request(fetch);
    ASSERT_EQ(statement.status, 200) << statement.error;
    const nlohmann::ordered_json document = nlohmann::ordered_json::parse(statement.body);
    db::Database db(service.config_dir() / "vantrel_edit.db");
    db.create();
    db.add_domain(1, document["signature"].get<std::string>(), document["subject"].dump(), origin);
  }
  // Every statement fetch goes to the silent listener's port; the cloud's own record is stored.
  ASSERT_TRUE(service.start(true, {{"QUILDO_TEST_CA_FILE", dev_root_ca().string()},
                                   {"QUILDO_TEST_SIGNATURE_PORT", std::to_string(silent.port())}}))
      << service.failure();

  auto preflight = [&](const std::string& from) {
    return service.call("OPTIONS", "/quildo/edit",
                        {{"Origin", from},
                         {"Access-Control-Request-Method", "POST"},
                         {"Access-Control-Request-Headers", "content-type"}});
  };
  ASSERT_EQ(preflight(origin).headers["access-control-allow-origin"], origin);

  std::atomic<bool> flooding{true};
  std::atomic<int> sent{0};
  std::vector<std::jthread> flood;
  constexpr int FLOOD_CLIENTS = 6;
  for (int t = 0; t < FLOOD_CLIENTS; ++t) {
    flood.emplace_back([&, t] {
      for (int i = 0; flooding; ++i) {
        const std::string hostile = "https://127.0." + std::to_string(t + 1) + "." + std::to_string(2 + i % 250);
        preflight(hostile);
        ++sent;
      }
    });
  }
  // Let the flood fill the fetch queue first.
  while (sent < 4 * FLOOD_CLIENTS && silent.connections() == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  std::vector<double> waits_ms;
  for (int i = 0; i < 10; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    HttpAnswer answer = preflight(origin);
    waits_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
    EXPECT_EQ(answer.status, 204) << answer.error;
    EXPECT_EQ(answer.headers["access-control-allow-origin"], origin);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  flooding = false;
  flood.clear();

  std::sort(waits_ms.begin(), waits_ms.end());
  RecordProperty("grant_ms_median", std::to_string(waits_ms[waits_ms.size() / 2]));
  RecordProperty("grant_ms_max", std::to_string(waits_ms.back()));
  RecordProperty("flood_requests", std::to_string(sent.load()));
  std::printf("verified preflight during the flood: median %.1f ms, max %.1f ms; %d hostile preflights\n",
              waits_ms[waits_ms.size() / 2], waits_ms.back(), sent.load());
  // Each grant comes from the stored record, never from behind a fetch (10 s): typically within
  // 100 ms, new TLS connection included; a loaded test machine may hold a single one up longer.
  EXPECT_LT(waits_ms[waits_ms.size() / 2], 100.0);
  EXPECT_LT(waits_ms.back(), 1000.0);
  // One statement fetch at a time, each held for its whole time-out: the flood made one or two.
  EXPECT_LE(silent.connections(), 2u);
  const std::string log = read_file(service.log_dir() / "error.log");
  EXPECT_NE(log.find("UTIL  Too many domain signatures to fetch at once; refused "), std::string::npos);

  // The process ends at once although a fetch still hangs: the fetch is stopped, not waited for
  // (it would hold the end for its whole 10 s time-out).
  const auto stop_begin = std::chrono::steady_clock::now();
  service.call("POST", "/quildo/terminate");
  EXPECT_TRUE(service.wait(30).has_value());
  const double stop_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - stop_begin).count();
  std::printf("terminate with a statement fetch hanging: the process ended after %.1f s\n", stop_s);
  EXPECT_LT(stop_s, 2.0);
}

}  // namespace
}  // namespace quildo::testing

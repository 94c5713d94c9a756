// SPDX-License-Identifier: Apache-2.0
#include "app/wiring.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "api/cfs.hpp"
#include "core/log.hpp"
#include "settings/config.hpp"
#include "sim/cloud_sim.hpp"
#include "state/db.hpp"
#include "support/services.hpp"
#include "support/test_support.hpp"

namespace quildo {
namespace {

// A proxy needs both keys to be set. The empty-host row shows that a set key counts even when it
// is empty, and no row sets a CA file.
TEST(Wiring, AProxyNeedsBothKeys) {
  struct Case {
    const char* name;
    std::optional<std::string> host;
    std::optional<long long> port;
    std::optional<ProxyOptions> proxy;
  } cases[] = {
      {"neither", std::nullopt, std::nullopt, std::nullopt},
      {"host only", "proxy.example", std::nullopt, std::nullopt},
      {"port only", std::nullopt, 3128, std::nullopt},
      {"both", "proxy.example", 3128, ProxyOptions{"proxy.example", 3128}},
      {"empty host is still a host", "", 3128, ProxyOptions{"", 3128}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalConfig config = default_local_config();
    config.proxy_host = c.host;
    config.proxy_port = c.port;
    const TransportOptions transport = transport_options(config);
    EXPECT_EQ(transport.proxy, c.proxy);
    EXPECT_FALSE(transport.ca_file);
  }
}

// The configured server's online check answers whether the server answers, and never raises.
TEST(Wiring, TheCertificateTaskFollowsTheConfiguration) {
  // Each case sets the three configuration keys and lists, for each schedule, attempt numbers with
  // the inclusive bounds that the returned delay must fall within.
  struct Case {
    const char* name;
    long long interval;
    long long retry;
    long long jitter;
    std::vector<std::pair<int, std::pair<double, double>>> regular;  // attempt -> [low, high]
    // Regular delays are 15 for attempt 0 and the interval after that. Retries double from
    // retry_connection_interval, add up to the jitter, then stop at 28800. With the defaults,
    // attempt 4 is 1800×8 = 14400 to 15000 and attempt 5 is exactly 28800. With 10 and no jitter,
    // attempt 12 is 10×2^11 = 20480 and attempt 13 reaches the cap.
    std::vector<std::pair<int, std::pair<double, double>>> retries;
  } cases[] = {
      {"the defaults",
       604800,
       1800,
       600,
       {{0, {15, 15}}, {1, {604800, 604800}}},
       {{1, {1800, 2400}},
        {2, {3600, 4200}},
        {3, {7200, 7800}},
        {4, {14400, 15000}},
        {5, {28800, 28800}},
        {9, {28800, 28800}}}},
      {"no jitter, a short interval",
       60,
       10,
       0,
       {{0, {15, 15}}, {1, {60, 60}}, {2, {60, 60}}},
       {{1, {10, 10}}, {2, {20, 20}}, {12, {20480, 20480}}, {13, {28800, 28800}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalConfig config = default_local_config();
    config.cert_update_interval = c.interval;
    config.retry_connection_interval = c.retry;
    config.cert_update_jitter = c.jitter;
    const Schedule regular = cert_schedule(config);
    const Schedule retry = cert_retry_schedule(config);
    // Every check is repeated twenty times, so random jitter gets several chances to fall outside
    // its bounds.
    for (int draw = 0; draw < 20; ++draw) {
      for (const auto& [attempt, range] : c.regular) {
        SCOPED_TRACE("regular attempt " + std::to_string(attempt));
        // Each bound calls the schedule again, so the lower and upper checks may see different
        // draws.
        EXPECT_GE(regular(attempt), range.first);
        EXPECT_LE(regular(attempt), range.second);
      }
      for (const auto& [attempt, range] : c.retries) {
        SCOPED_TRACE("retry attempt " + std::to_string(attempt));
        EXPECT_GE(retry(attempt), range.first);
        EXPECT_LE(retry(attempt), range.second);
      }
    }
  }
}

// A local cloud simulator covers three outcomes: the expected body answers true, while another
// body and a refused connection both answer false.
TEST(Wiring, ServerAnswersIsTheServersOnlineCheck) {
  testing::TempDir dir;
  testing::ScopedEnv home("HOME", dir.path().string());
  // Logging goes to the temporary folder, so the warning can be read back from error.log further
  // down.
  log::init(dir / "logs", log::LEVEL_DEBUG, false);
  sim::CloudSim sim;
  sim.start();
  const std::string server = "127.0.0.1:" + std::to_string(sim.port());
  {
    testing::TestServices services(dir / "vantrel_edit.db", system_clock());
    EXPECT_TRUE(server_answers(services.clouds(), server));
    sim.set_online_check_body("maintenance");
    EXPECT_FALSE(server_answers(services.clouds(), server)) << "an unexpected answer";
    sim.go_offline();
    EXPECT_FALSE(server_answers(services.clouds(), server)) << "refused";
  }
  {
    // A client that cannot be built (its database has no tables) answers false instead of raising.
    db::Database bare(dir / "bare.db");
    MemoryCredentialStore credentials;
    Keystore keystore(bare, credentials, "quildo-test");
    VantrelCache clouds(bare, keystore, testing::TestServices::trusting_clouds());
    EXPECT_FALSE(server_answers(clouds, server));
    EXPECT_NE(testing::read_file(dir / "logs" / "error.log").find("Cannot check whether " + server + " answers"),
              std::string::npos);
  }
  // Logging is shut down while the temporary folder still exists, because dir is destroyed only
  // when the test's scope ends.
  log::shutdown();
}

}  // namespace
}  // namespace quildo

#include "app/wiring.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "api/cfs.hpp"
#include "core/log.hpp"
#include "settings/config.hpp"
#include "sim/cloud_sim.hpp"
#include "state/db.hpp"
#include "support/services.hpp"
#include "support/test_support.hpp"

namespace quildo {
namespace {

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
TEST(Wiring, ServerAnswersIsTheServersOnlineCheck) {
  testing::TempDir dir;
  testing::ScopedEnv home("HOME", dir.path().string());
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
  log::shutdown();
}

}  // namespace
}  // namespace quildo

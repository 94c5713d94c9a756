#include "app/wiring.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "api/cfs.hpp"
#include "core/log.hpp"
#include "settings/config.hpp"
#include "sim/cloud_sim.hpp"
#include "state/db.hpp"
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
  db::reset_connection_for_tests(dir / "vantrel_edit.db");
  db::create();
  configure_vantrel_objects({.transport = {.ca_file = testing::dev_root_ca()}});
  reset_vantrel_cache_for_tests();
  sim::CloudSim sim;
  sim.start();
  const std::string server = "127.0.0.1:" + std::to_string(sim.port());

  EXPECT_TRUE(server_answers(server));
  sim.set_online_check_body("maintenance");
  EXPECT_FALSE(server_answers(server)) << "an unexpected answer";
  sim.go_offline();
  EXPECT_FALSE(server_answers(server)) << "refused";

  // A client that cannot be built (its database is a folder) answers false instead of raising.
  std::filesystem::create_directories(dir / "folder.db");
  db::reset_connection_for_tests(dir / "folder.db");
  reset_vantrel_cache_for_tests();
  EXPECT_FALSE(server_answers(server));
  EXPECT_NE(testing::read_file(dir / "logs" / "error.log").find("Cannot check whether " + server + " answers"),
            std::string::npos);

  reset_vantrel_cache_for_tests();
  db::reset_connection_for_tests();
  log::shutdown();
}

}  // namespace
}  // namespace quildo

#include "app/wiring.hpp"

#include <gtest/gtest.h>

#include "settings/config.hpp"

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

}  // namespace
}  // namespace quildo

#include "app/wiring.hpp"

#include <algorithm>
#include <limits>

#include "settings/config.hpp"

namespace quildo {

TransportOptions transport_options(const LocalConfig& config) {
  TransportOptions transport;
  if (config.proxy_host && config.proxy_port) {
    const long long port = std::min<long long>(*config.proxy_port, std::numeric_limits<long>::max());
    transport.proxy = ProxyOptions{*config.proxy_host, static_cast<long>(port)};
  }
  return transport;
}

}  // namespace quildo

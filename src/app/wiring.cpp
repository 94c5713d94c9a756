// SPDX-License-Identifier: Apache-2.0
#include "app/wiring.hpp"

#include <algorithm>
#include <exception>
#include <limits>

#include "api/cfs.hpp"
#include "const/client_const.hpp"
#include "core/log.hpp"
#include "settings/config.hpp"

namespace quildo {

TransportOptions transport_options(const LocalConfig& config) {
  TransportOptions transport;
  if (config.proxy_host && config.proxy_port) {
    // Only an upper bound is applied: a port above the largest long becomes that largest value,
    // while a negative port passes through unchanged.
    const long long port = std::min<long long>(*config.proxy_port, std::numeric_limits<long>::max());
    transport.proxy = ProxyOptions{*config.proxy_host, static_cast<long>(port)};
  }
  return transport;
}

// Only std::exception is caught: when the lookup or the check raises one, the server and the
// message are logged under the monitor tag and the answer is false.
bool server_answers(VantrelCache& clouds, const std::string& server) {
  try {
    return clouds.get_vantrel_obj("", server)->is_online();
  } catch (const std::exception& ex) {
    log::warn("Cannot check whether {0} answers: {1}", CTX_MONITOR, server, ex.what());
    return false;
  }
}

Schedule cert_schedule(const LocalConfig& config) {
  return periodic(static_cast<double>(config.cert_update_interval), CERT_UPDATE_INITIAL_DELAY, 0);
}

// CERT_UPDATE_RETRY_FREQ is the cap on the delay, and the last argument is the jitter in seconds.
Schedule cert_retry_schedule(const LocalConfig& config) {
  return exponential(static_cast<double>(config.retry_connection_interval), CERT_UPDATE_RETRY_FREQ,
                     static_cast<double>(config.cert_update_jitter));
}

}  // namespace quildo

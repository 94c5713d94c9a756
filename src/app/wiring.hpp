// Start-up's wiring: what each part gets from the configuration, read once by start-up. The parts
// themselves never read config.txt; these functions translate its keys into their options.
// Stateless; safe from any thread.
#pragma once

#include "http_client/client.hpp"

namespace quildo {

struct LocalConfig;

// The transport of every outgoing client: the proxy when both proxy keys are set (a port beyond
// the range of ports is handed on as it is: libcurl refuses it, and the request fails as with any
// unusable proxy).
TransportOptions transport_options(const LocalConfig& config);

}  // namespace quildo

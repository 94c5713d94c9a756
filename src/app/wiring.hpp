// SPDX-License-Identifier: Apache-2.0
// Start-up's wiring: what each part gets from the configuration, read once by start-up. The parts
// themselves never read config.txt; these functions translate its keys into their options.
// Stateless; safe from any thread.
#pragma once

#include <string>

#include "core/task.hpp"
#include "http_client/client.hpp"

namespace quildo {

struct LocalConfig;
class VantrelCache;

// The transport of every outgoing client: the proxy when both proxy keys are set. A port outside
// 0-65535 is handed on as it is (clamped to a long): libcurl refuses it, so every request fails
// with HTTPClientError naming the option, rather than quietly going out without the proxy.
TransportOptions transport_options(const LocalConfig& config);

// The online check of the configured server (config.server, a host with an optional port), through
// the process's cloud clients: it tells an outage of the network from one cloud domain that does
// not answer. Never raises; any failure answers false.
bool server_answers(VantrelCache& clouds, const std::string& server);

// The certificate task's schedule: the first check 15 s after start, then every
// `cert_update_interval` seconds, without jitter.
Schedule cert_schedule(const LocalConfig& config);
// Its retry schedule: `retry_connection_interval` doubled at every attempt plus up to
// `cert_update_jitter`, at most 8 hours.
Schedule cert_retry_schedule(const LocalConfig& config);

}  // namespace quildo

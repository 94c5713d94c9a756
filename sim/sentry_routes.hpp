// SPDX-License-Identifier: Apache-2.0
// SentryEndpoint: the simulator's crash-report endpoint. It serves "/api/<project>/store/" (one
// event as JSON) and "/api/<project>/envelope/" (an envelope) and records what each request
// carried. A request whose "X-Sentry-Auth" does not name the endpoint's public key answers 401;
// every other one answers 200 with {"id": <the event id, when there is one>}. The simulator's
// faults (CloudSim::inject with the two route names) make it answer 429, 500 or any status with
// headers such as "Retry-After" and "X-Sentry-Rate-Limits".
//
// Ownership and threads: the endpoint must outlive the simulator's serving (its routes call it);
// every method may be called from any thread, one mutex guards the receipts.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quildo::sim {

class CloudSim;

inline constexpr std::string_view ROUTE_SENTRY_STORE = "sentry_store";
inline constexpr std::string_view ROUTE_SENTRY_ENVELOPE = "sentry_envelope";
// The public key of the development DSN (32 hexadecimal digits, no secret).
inline constexpr std::string_view SENTRY_SIM_KEY = "0123456789abcdef0123456789abcdef";

struct SentryReceipt {
  std::string endpoint;  // "store" or "envelope"
  std::string project_id;
  std::string auth;  // the "X-Sentry-Auth" header
  std::string content_type;
  std::string user_agent;
  std::string body;
  int status = 0;  // what the endpoint answered (faults are answered before it sees the request)
};

class SentryEndpoint {
 public:
  // Adds the two routes to `sim`'s table.
  explicit SentryEndpoint(CloudSim& sim, std::string public_key = std::string(SENTRY_SIM_KEY));
  SentryEndpoint(const SentryEndpoint&) = delete;
  SentryEndpoint& operator=(const SentryEndpoint&) = delete;

  // "https://<key>@<host>:<port>/<project>" for the simulator's address.
  std::string dsn(std::string_view project_id = "42") const;
  std::vector<SentryReceipt> receipts() const;
  void clear();

 private:
  CloudSim& sim_;
  const std::string public_key_;
  mutable std::mutex receipts_mutex_;  // guards receipts_
  std::vector<SentryReceipt> receipts_;
};

}  // namespace quildo::sim

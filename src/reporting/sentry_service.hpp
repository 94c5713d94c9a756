// SPDX-License-Identifier: Apache-2.0
// SentryService: the process's crash reporter. It is a sink of the error log (every record at
// error level or above becomes an event) and the handler of the "UTIL" delivery task (every
// minute, and once more, forced, when the task is woken by a graceful restart or stopped with the
// bus; nothing while the bus is paused for an outage). The environment is "qa" when ZT_SENTRY_ENV
// says "qa", otherwise "prod"; it picks the DSN and, in "qa", sends every event. In "prod" the
// sample rate starts at 0.0, so nothing leaves the machine until a cloud domain asks for a rate.
//
// A DSN that is empty or cannot be read turns reporting off with one log line; the service then
// takes records and ticks and does nothing with them.
//
// Before an event leaves, remove_sensitive_data masks the values of access tokens, lock tokens,
// cookies, authorisation headers and other secrets wherever they stand in it, and every text of
// the event is cut to a bound.
//
// Ownership and threads: start-up builds one service and keeps it until the process ends; it owns
// the transport and the client. emit() and update_sample_rate() may be called from any thread;
// the task calls tick() on its worker. Destroying the service detaches it from the error log.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/task.hpp"
#include "http_client/client.hpp"
#include "reporting/scope.hpp"

namespace quildo {

namespace sentry {
class SentryClient;
class ZTSentryTransport;
}  // namespace sentry

inline constexpr std::string_view SENTRY_ENV_VARIABLE = "ZT_SENTRY_ENV";
inline constexpr std::string_view SENTRY_ENV_PROD = "prod";
inline constexpr std::string_view SENTRY_ENV_QA = "qa";

struct SentryServiceOptions {
  // The value of ZT_SENTRY_ENV read at start (nullopt when unset).
  std::optional<std::string> env_value;
  std::string dsn_prod;
  std::string dsn_qa;
  // "2.4.12.82": the release is this without its last part.
  std::string version_display;
  // The "platform" context: "Windows", "Mac" or ""; the system's version; "32bit" or "64bit".
  std::string platform_name;
  std::string os_version;
  std::string arch;
  std::string server_name;
  std::string process_name = "quildo";
  // Proxy and trust of the reports' requests.
  TransportOptions http{};
  // Asked before each unforced delivery; empty: always online.
  std::function<bool()> online;
  std::size_t transport_queue_size = 100;
  bool send_client_reports = false;
  // Uniform numbers in [0, 1) for sampling; empty: the client's own generator.
  std::function<double()> random;
};

class SentryService : public TaskHandler {
 public:
  // Chooses the environment and the DSN, builds the transport and the client, sets the process-wide
  // tags and contexts (start time from `clock`). Never throws for a bad DSN: reporting is off.
  SentryService(Bus& bus, SentryServiceOptions options, Clock& clock);
  ~SentryService() override;
  SentryService(const SentryService&) = delete;
  SentryService& operator=(const SentryService&) = delete;

  // Attaches the service to the error log as its second sink (after log::init).
  void attach_to_error_log();
  // One record of the error log; those below error level are ignored.
  void emit(int level, const std::string& ctx, const std::string& message, const std::string& traceback);
  // Applies a sample rate (in "qa" always 1.0) and logs a change. A rate outside 0-1 is cut to it;
  // one that is not a number changes nothing.
  void update_sample_rate(double rate, std::string_view reason = "config update");
  // A scope for the calling thread (scope.hpp).
  static ScopeGuard push_scope(std::string username, std::string domain, std::string device_id) {
    return quildo::push_scope(std::move(username), std::move(domain), std::move(device_id));
  }

  // Delivery: by time-out while active, unforced; woken early (graceful restart, stop), forced;
  // nothing while paused.
  void tick(std::string_view state, bool timeout) override;
  void tick_active() override { tick_active(false); }
  void tick_active(bool force);

  // The before-send hook: drops "server_name" when personal data may not be sent, and masks secrets
  // in every text of the event.
  std::optional<nlohmann::ordered_json> remove_sensitive_data(nlohmann::ordered_json event,
                                                              const nlohmann::ordered_json& hint) const;
  // The uncaught-error hook of the main thread: an event of level "fatal", delivered at once.
  void capture_uncaught(std::exception_ptr error);

  bool enabled() const { return transport_ != nullptr; }
  const std::string& environment() const { return environment_; }
  bool accept_all() const { return accept_all_; }
  double sample_rate() const;
  // Null when reporting is off.
  sentry::ZTSentryTransport* transport() const { return transport_.get(); }

 private:
  struct SinkGate;

  std::string environment_;
  bool accept_all_ = false;
  std::string process_name_;
  mutable std::mutex rate_mutex_;  // guards sample_rate_
  double sample_rate_ = 0.0;
  std::unique_ptr<sentry::ZTSentryTransport> transport_;
  std::unique_ptr<sentry::SentryClient> client_;
  std::shared_ptr<SinkGate> gate_;
};

// `text` with the value of every secret it names masked: "access_token=", "lock_token",
// "oauth_token", "Authorization", "Cookie" and "Set-Cookie" (the rest of the line), "cookies"
// (a whole JSON object), "password", "secret", in "name=value", "name: value" and JSON forms.
std::string scrub_secrets(std::string_view text);

}  // namespace quildo

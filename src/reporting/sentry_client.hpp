// SPDX-License-Identifier: Apache-2.0
// SentryClient: builds crash-report events from log records and uncaught errors and hands them to
// the transport. Every event carries the release, the environment, the host name (when personal
// data may be sent), the process-wide tags and contexts, and the user and tags of the scope open
// on the calling thread (scope.hpp). An event then passes sampling (kept with the probability of
// the sample rate; 0 keeps none) and the before-send hook (which may change or drop it); every
// text it carries is finally cut to a bound, so that no record can make a report of any size.
//
// Threads: safe for concurrent use; the options, tags and contexts are guarded by one mutex, and
// capturing costs one queue append in the transport.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "core/clock.hpp"

namespace quildo::sentry {

class ZTSentryTransport;

// Bounds of the texts of an event (bytes, cut at a character boundary).
inline constexpr std::size_t MAX_MESSAGE_BYTES = 8192;
inline constexpr std::size_t MAX_TAG_VALUE_BYTES = 200;
inline constexpr std::size_t MAX_VALUE_BYTES = 1024;
// The most members of one object and items of one array in an event.
inline constexpr std::size_t MAX_COLLECTION_ITEMS = 64;

// One record of the error log, as the log sink receives it.
struct LogRecord {
  int level = 40;
  std::string logger;     // the record's context tag, trimmed
  std::string message;    // the formatted message
  std::string traceback;  // "" when the record has none
  std::string process_name;
  std::string thread_name;
};

// The before-send hook: the event to send, or nullopt to drop it. `hint` describes the source
// ({"log_record": true} or {"exc_info": true}).
using BeforeSend = std::function<std::optional<nlohmann::ordered_json>(nlohmann::ordered_json event,
                                                                       const nlohmann::ordered_json& hint)>;

struct ClientOptions {
  std::string release;
  std::string environment;
  std::string server_name;
  bool send_default_pii = true;
  double sample_rate = 0.0;
  BeforeSend before_send;
  // A uniform number in [0, 1) for sampling; empty: a generator of the client's own.
  std::function<double()> random;
};

class SentryClient {
 public:
  // `transport` and `clock` must outlive the client.
  SentryClient(ClientOptions options, ZTSentryTransport& transport, const Clock& clock);
  SentryClient(const SentryClient&) = delete;
  SentryClient& operator=(const SentryClient&) = delete;

  void set_sample_rate(double rate);
  double sample_rate() const;
  bool send_default_pii() const;
  // Process-wide data that every later event carries.
  void set_context(const std::string& name, nlohmann::ordered_json value);
  void set_tag(const std::string& key, const std::string& value);

  // Builds an event of the record ("error" or "fatal" by its level) and hands it on. Returns the
  // event id, or nullopt when sampling or the hook dropped it.
  std::optional<std::string> capture_log_record(const LogRecord& record);
  // An event of level "fatal" for an error that nothing caught.
  std::optional<std::string> capture_exception(std::exception_ptr error);

 private:
  std::optional<std::string> _capture(nlohmann::ordered_json event, const nlohmann::ordered_json& hint);
  nlohmann::ordered_json _base_event(std::string_view level);
  double _random();

  ZTSentryTransport& transport_;
  const Clock& clock_;
  mutable std::mutex options_mutex_;  // guards everything below
  ClientOptions options_;
  nlohmann::ordered_json tags_ = nlohmann::ordered_json::object();
  nlohmann::ordered_json contexts_ = nlohmann::ordered_json::object();
  std::mt19937_64 generator_;
};

// A Unix time in UTC: with `iso`, "2026-12-16T10:53:23.123456Z"; otherwise "2026-12-16 10:53:23".
std::string utc_time_text(double unix_time, bool iso);

// Every text of `value` cut to its bound: MAX_TAG_VALUE_BYTES under "tags", MAX_MESSAGE_BYTES for
// the message and the exception values, MAX_VALUE_BYTES elsewhere; objects and arrays cut to
// MAX_COLLECTION_ITEMS entries.
void bound_event(nlohmann::ordered_json& event);

}  // namespace quildo::sentry

// SPDX-License-Identifier: Apache-2.0
// ZTSentryTransport: where crash reports wait and how they leave. Events and envelopes are queued in
// memory (at most the queue size, the oldest dropped first) and sent by deliver(), once a minute
// from the delivery task, within three limits: the rate limits the server announces
// ("X-Sentry-Rate-Limits", or a 429 with "Retry-After"), and a token bucket of 50 reports that
// refills by one every 600 seconds of Unix time. A report that a limit holds back, that the queue
// pushes out, or whose sending fails is lost and counted by data category and reason; nothing is
// resent.
//
// The transport's own lines (rate limits, unexpected statuses) go to the general log
// (log::default_logger), never to the error log, so that they never turn into reports themselves.
//
// Threads: capture_event, capture_envelope, record_lost_event and flush may be called from any
// thread; each runs under the transport lock and never raises. deliver() runs on the delivery
// task's thread: it takes each message under the lock and sends it outside the lock, so that a
// thread that logs an error never waits for the network; two passes never run at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/clock.hpp"
#include "http_client/client.hpp"
#include "reporting/sentry_protocol.hpp"

namespace quildo::sentry {

// One queued event; it serialises itself as the event's JSON.
class PayloadWrapper {
 public:
  explicit PayloadWrapper(nlohmann::ordered_json event) : event_(std::move(event)) {}
  const nlohmann::ordered_json& event() const { return event_; }
  std::string serialize() const { return json_text(event_); }

 private:
  nlohmann::ordered_json event_;
};

using Message = std::variant<PayloadWrapper, Envelope>;

// The local token bucket: 50 reports at once, then one more for every whole 600 seconds of Unix
// time. Not safe for concurrent use (the delivering thread owns it).
class ReplenishThrottleMixin {
 public:
  static constexpr int MAX_MESSAGES = 50;
  static constexpr long long REPLENISH_MESSAGE_SEC = 600;

  explicit ReplenishThrottleMixin(const Clock& clock) : clock_(clock) {}
  // True when the message must be held back; otherwise one token is spent.
  bool throttle_message();
  int tokens() const { return tokens_; }

 private:
  const Clock& clock_;
  int tokens_ = MAX_MESSAGES;
  long long reference_ = 0;  // whole Unix seconds; advances by whole periods only
};

struct SentryTransportOptions {
  Dsn dsn;
  // Asked before every unforced delivery; empty means online.
  std::function<bool()> online;
  std::size_t transport_queue_size = 100;
  bool send_client_reports = false;
  // Proxy and trust of the outgoing requests.
  TransportOptions http{};
};

// Reasons of lost reports.
inline constexpr std::string_view LOST_QUEUE_OVERFLOW = "queue_overflow";
inline constexpr std::string_view LOST_RATELIMIT_BACKOFF = "ratelimit_backoff";
inline constexpr std::string_view LOST_NETWORK_ERROR = "network_error";

class ZTSentryTransport {
 public:
  static constexpr long SENTRY_CONN_TIMEOUT = 5;
  static constexpr double SENTRY_DEFAULT_RATELIMIT_SKIP_TIME = 300;
  static constexpr std::size_t SENTRY_DEFAULT_QUEUE_SIZE = 100;

  // `clock` (wall time for the bucket and the limits, waits of flush) must outlive the transport.
  ZTSentryTransport(SentryTransportOptions options, Clock& clock);
  ZTSentryTransport(const ZTSentryTransport&) = delete;
  ZTSentryTransport& operator=(const ZTSentryTransport&) = delete;

  // Queue an event (wrapped in a PayloadWrapper) or an envelope; a full queue loses its oldest
  // message first ("queue_overflow").
  void capture_event(nlohmann::ordered_json event);
  void capture_envelope(Envelope envelope);
  // Counts lost reports: `quantity` of `data_category`; without one, the categories of `item`
  // (an event counts as "error", an envelope once per item). Neither is an error of the caller
  // (logged to the general log, nothing counted).
  void record_lost_event(std::string_view reason, std::optional<std::string> data_category = std::nullopt,
                         const Message* item = nullptr, long long quantity = 1);
  // Waits up to `timeout` seconds for the queue to empty; when it does not, calls `callback` with
  // the queue length and the time-out. True when the queue is empty.
  bool flush(double timeout, const std::function<void(std::size_t pending, double timeout)>& callback = {});
  // One delivery pass: unless `force`, only when the online check answers true. Sends the queued
  // messages oldest first until the queue is empty. A connection that cannot be made ends the pass
  // (the messages behind wait for the next one), so that a pass in an outage costs one time-out,
  // not one per message.
  void deliver(bool force);

  // For the service and the tests.
  std::size_t queue_length() const;
  std::map<std::pair<std::string, std::string>, long long> lost_events() const;
  // Wall time until which `category` ("" for the all-categories limit) is held back; 0 when never.
  double throttled_until(const std::string& category) const;
  const Dsn& dsn() const { return options_.dsn; }

 private:
  using Guard = std::unique_lock<std::recursive_mutex>;
  void _queue(Message message);
  void _count_lost(std::string_view reason, const Message& message);
  void _queue_client_report();
  bool _is_throttled(const std::string& category);
  void _send_event(const PayloadWrapper& event);
  void _send_envelope(const Envelope& envelope);
  void _send_request(const std::string& body, std::string_view endpoint, std::string_view content_type);
  void _update_rate_limits(const Response& response);

  const SentryTransportOptions options_;
  Clock& clock_;
  const HTTPClient http_;
  const std::string auth_header_;

  mutable std::recursive_mutex transport_mutex_;  // guards queue_ and lost_, and queue_empty_cv_
  std::condition_variable_any queue_empty_cv_;
  std::deque<Message> queue_;
  std::map<std::pair<std::string, std::string>, long long> lost_;  // (category, reason) -> count

  mutable std::mutex delivery_mutex_;  // one pass at a time; guards bucket_ and throttled_until_
  ReplenishThrottleMixin bucket_;
  std::map<std::string, double> throttled_until_;  // category ("" = all) -> wall time
};

}  // namespace quildo::sentry

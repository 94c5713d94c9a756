// SPDX-License-Identifier: Apache-2.0
#include "reporting/sentry_transport.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "core/log.hpp"
#include "http_client/exceptions.hpp"
#include "http_client/retry.hpp"

namespace quildo::sentry {
namespace {

constexpr int HTTP_OK = 200;
constexpr int HTTP_TOO_MANY_REQUESTS = 429;
// The throttle key of a limit on every category.
const std::string ALL_CATEGORIES;

// The transport's lines go to the general log: its error lines must never become reports.
void internal_log(int level, const std::string& text) { log::default_logger(level, text); }

// The guard for internal errors: whatever a client-facing operation raises is logged and dropped.
template <class F>
void guarded(std::string_view what, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    internal_log(log::LEVEL_ERROR, "Internal error in crash reporting (" + std::string(what) + "): " + e.what());
  } catch (...) {
    internal_log(log::LEVEL_ERROR, "Internal error in crash reporting (" + std::string(what) + ")");
  }
}

}  // namespace

// Worked example: the first call at START (a Unix time 100 s into its 600 s period) finds
// reference_ 0, so the refill is huge, tokens are capped at 50 and reference_ snaps to START-100;
// at START+499 elapsed is 599 and nothing refills; at START+500 elapsed is 600, one token returns
// and reference_ becomes START+500.
bool ReplenishThrottleMixin::throttle_message() {
  // Whole seconds, so periods are counted in whole seconds and the remainder below stays an
  // integer.
  const auto now = static_cast<long long>(std::floor(clock_.time()));
  const long long elapsed = now - reference_;
  // A clock that stepped backwards gives a negative elapsed, which refills nothing and leaves
  // reference_ where it was.
  const long long refill = elapsed >= 0 ? elapsed / REPLENISH_MESSAGE_SEC : 0;
  // The cap keeps a long idle gap from storing more than MAX_MESSAGES tokens.
  tokens_ = static_cast<int>(std::min<long long>(tokens_ + refill, MAX_MESSAGES));
  // Only whole periods are consumed; the leftover seconds stay counted toward the next token, so
  // refills fall on period boundaries, not on the time of the last message.
  if (elapsed >= 0) reference_ = now - elapsed % REPLENISH_MESSAGE_SEC;
  if (tokens_ > 0) {
    --tokens_;
    return false;
  }
  return true;
}

// No redirects are followed, and the auth header is built once from the DSN and the client name
// and version, then reused on every request.
ZTSentryTransport::ZTSentryTransport(SentryTransportOptions options, Clock& clock)
    : options_(std::move(options)),
      clock_(clock),
      http_(nullptr, /*allow_redirects=*/false, options_.http),
      auth_header_(auth_header(options_.dsn, std::string(CLIENT_NAME) + "/" + std::string(CLIENT_VERSION))),
      bucket_(clock) {}

void ZTSentryTransport::capture_event(nlohmann::ordered_json event) {
  guarded("capture_event", [&] {
    Guard guard(transport_mutex_);
    _queue(PayloadWrapper(std::move(event)));
  });
}

void ZTSentryTransport::capture_envelope(Envelope envelope) {
  guarded("capture_envelope", [&] {
    Guard guard(transport_mutex_);
    _queue(std::move(envelope));
  });
}

// Callers hold transport_mutex_.
void ZTSentryTransport::_queue(Message message) {
  // A configured size of 0 still keeps one message, the newest. With 100 and 101 captures, the
  // first capture is pushed out and counted.
  const std::size_t size = std::max<std::size_t>(options_.transport_queue_size, 1);
  while (queue_.size() >= size) {
    _count_lost(LOST_QUEUE_OVERFLOW, queue_.front());
    queue_.pop_front();
  }
  queue_.push_back(std::move(message));
}

void ZTSentryTransport::record_lost_event(std::string_view reason, std::optional<std::string> data_category,
                                          const Message* item, long long quantity) {
  guarded("record_lost_event", [&] {
    Guard guard(transport_mutex_);
    // A given category takes precedence over item; quantity applies only here, while the item path
    // counts one per event or envelope item.
    if (data_category) {
      lost_[{*data_category, std::string(reason)}] += quantity;
    } else if (item != nullptr) {
      _count_lost(reason, *item);
    } else {
      // Caught by guarded: logged, nothing counted, nothing reaches the caller.
      throw std::invalid_argument("data category not provided");
    }
  });
}

void ZTSentryTransport::_count_lost(std::string_view reason, const Message& message) {
  if (const auto* envelope = std::get_if<Envelope>(&message)) {
    for (const EnvelopeItem& item : envelope->items) lost_[{item.data_category(), std::string(reason)}] += 1;
  } else {
    lost_[{std::string(CATEGORY_ERROR), std::string(reason)}] += 1;
  }
}

bool ZTSentryTransport::flush(double timeout, const std::function<void(std::size_t, double)>& callback) {
  bool empty = false;
  guarded("flush", [&] {
    Guard guard(transport_mutex_);
    // With no positive timeout or an already empty queue there is no wait; the result only reports
    // emptiness.
    if (timeout > 0 && !queue_.empty()) {
      // The wait releases the recursive lock so deliver can take it; deliver's notify_all wakes it
      // and the predicate is rechecked on each wake.
      const bool ran_out = clock_.wait_for(queue_empty_cv_, guard, timeout, [this] { return queue_.empty(); });
      // Runs under the transport lock, and only when the wait ran out with messages still queued.
      if (ran_out && !queue_.empty() && callback) callback(queue_.size(), timeout);
    }
    empty = queue_.empty();
  });
  return empty;
}

// Called with transport_mutex_ held. Each (category, reason) pair becomes one discarded_events
// entry, in map key order.
void ZTSentryTransport::_queue_client_report() {
  if (lost_.empty()) return;
  nlohmann::ordered_json discarded = nlohmann::ordered_json::array();
  for (const auto& [key, quantity] : lost_) {
    discarded.push_back({{"reason", key.second}, {"category", key.first}, {"quantity", quantity}});
  }
  // Cleared before queuing, so if the report itself pushes out an old message, that overflow is
  // counted for the next report rather than erased.
  lost_.clear();
  Envelope envelope;
  envelope.items.push_back(
      EnvelopeItem::json("client_report", {{"timestamp", clock_.time()}, {"discarded_events", discarded}}));
  _queue(std::move(envelope));
}

void ZTSentryTransport::deliver(bool force) {
  // Held for the whole pass: two passes never interleave, and bucket_ and throttled_until_ are
  // touched only under it.
  std::lock_guard<std::mutex> pass(delivery_mutex_);
  if (!force && options_.online) {
    bool online = false;
    // A check that throws leaves online false, so the pass is skipped.
    guarded("online check", [&] { online = options_.online(); });
    if (!online) return;
  }
  guarded("deliver", [&] {
    {
      Guard guard(transport_mutex_);
      // The report joins the tail, so it is sent after the messages already waiting and faces the
      // same limits.
      if (options_.send_client_reports) _queue_client_report();
    }
    while (true) {
      std::optional<Message> message;
      {
        Guard guard(transport_mutex_);
        if (queue_.empty()) {
          // Wakes any flush waiting for the queue to empty.
          queue_empty_cv_.notify_all();
          return;
        }
        // Popped before sending and sent outside the lock, so captures continue during the
        // request; a popped message is never put back.
        message.emplace(std::move(queue_.front()));
        queue_.pop_front();
      }
      try {
        if (const auto* event = std::get_if<PayloadWrapper>(&*message)) {
          _send_event(*event);
        } else {
          _send_envelope(std::get<Envelope>(*message));
        }
      } catch (const ConnectionError& e) {
        internal_log(log::LEVEL_WARNING, std::string("Crash reports wait for the next delivery: ") + e.what());
        return;
      }
    }
  });
}

// Server limits are checked before the bucket, so a held-back message spends no token; each call
// that passes both spends one, so an envelope spends one per item it sends.
bool ZTSentryTransport::_is_throttled(const std::string& category) {
  const double now = clock_.time();
  auto until = [&](const std::string& key) {
    const auto it = throttled_until_.find(key);
    return it == throttled_until_.end() ? 0.0 : it->second;
  };
  // A category with no entry reads 0.0, which is never later than now.
  if (until(category) > now) return true;
  if (until(ALL_CATEGORIES) > now) return true;
  return bucket_.throttle_message();
}

void ZTSentryTransport::_send_event(const PayloadWrapper& event) {
  const std::string category(CATEGORY_ERROR);
  if (_is_throttled(category)) {
    record_lost_event(LOST_RATELIMIT_BACKOFF, category);
    return;
  }
  try {
    _send_request(event.serialize(), "store", "application/json");
  } catch (const ConnectionError&) {
    record_lost_event(LOST_NETWORK_ERROR, category);
    throw;
  } catch (const RequestException&) {
    record_lost_event(LOST_NETWORK_ERROR, category);
  }
}

void ZTSentryTransport::_send_envelope(const Envelope& envelope) {
  // The envelope headers are kept; items are filtered in their original order.
  Envelope kept;
  kept.headers = envelope.headers;
  for (const EnvelopeItem& item : envelope.items) {
    if (_is_throttled(item.data_category())) {
      record_lost_event(LOST_RATELIMIT_BACKOFF, item.data_category());
    } else {
      kept.items.push_back(item);
    }
  }
  // Nothing left to send: no request is made, and the items were already counted as backoff.
  if (kept.items.empty()) return;
  // On failure each sent item is counted once under its own category.
  auto count_all = [&] {
    for (const EnvelopeItem& item : kept.items) record_lost_event(LOST_NETWORK_ERROR, item.data_category());
  };
  try {
    _send_request(kept.serialize(), "envelope", "application/x-sentry-envelope");
  } catch (const ConnectionError&) {
    count_all();
    throw;
  } catch (const RequestException&) {
    count_all();
  }
}

void ZTSentryTransport::_send_request(const std::string& body, std::string_view endpoint,
                                      std::string_view content_type) {
  HeaderMap headers;
  headers["Content-Type"] = content_type;
  headers["User-Agent"] = std::string(CLIENT_NAME) + "/" + std::string(CLIENT_VERSION);
  headers["X-Sentry-Auth"] = auth_header_;
  internal_log(log::LEVEL_DEBUG,
               "Sending message to project:" + options_.dsn.project_id + " host:" + options_.dsn.host);
  // use_auth is off: the request's only credentials are the X-Sentry-Auth header.
  const std::shared_ptr<Response> response =
      http_.post(options_.dsn.api_url(endpoint), RequestData(body),
                 {.headers = &headers, .timeout = SENTRY_CONN_TIMEOUT, .use_auth = false, .skip_logs = true});
  // Applied before the status check, so a 429, or a 200 carrying the header, sets the holds before
  // any error is thrown.
  _update_rate_limits(*response);
  const int status = response->status_code();
  if (status != HTTP_OK) {
    internal_log(log::LEVEL_ERROR, "Unexpected status code: " + std::to_string(status));
    throw HTTPError("server responded with " + std::to_string(status) + " status code", response->request(), response);
  }
}

void ZTSentryTransport::_update_rate_limits(const Response& response) {
  const double now = clock_.time();
  // The header takes precedence: when it is present, a 429's Retry-After is ignored.
  if (const std::optional<std::string> header = response.headers().find("x-sentry-rate-limits")) {
    for (const RateLimit& limit : parse_rate_limits(*header)) {
      // A limit with no categories holds every category. Each assignment replaces the earlier
      // deadline, even a later one.
      if (limit.categories.empty()) {
        throttled_until_[ALL_CATEGORIES] = now + limit.seconds;
      } else {
        for (const std::string& category : limit.categories) throttled_until_[category] = now + limit.seconds;
      }
    }
    internal_log(log::LEVEL_WARNING, "Rate-limited via x-sentry-rate-limits");
  } else if (response.status_code() == HTTP_TOO_MANY_REQUESTS) {
    const std::optional<std::string> retry_after = response.headers().find("retry-after");
    // Retry-After 120 gives now+120; a value that comes out as zero or less falls back to 300 s,
    // which the tests show for "0" and for "soon". The result is then capped at
    // MAX_RATE_LIMIT_SECONDS.
    long long seconds = parse_retry_header(retry_after, clock_);
    if (seconds <= 0) seconds = static_cast<long long>(SENTRY_DEFAULT_RATELIMIT_SKIP_TIME);
    seconds = std::min<long long>(seconds, static_cast<long long>(MAX_RATE_LIMIT_SECONDS));
    throttled_until_[ALL_CATEGORIES] = now + static_cast<double>(seconds);
    internal_log(log::LEVEL_WARNING, "Rate-limited via 429");
  }
}

std::size_t ZTSentryTransport::queue_length() const {
  // Returns a snapshot taken under the lock.
  Guard guard(transport_mutex_);
  return queue_.size();
}

std::map<std::pair<std::string, std::string>, long long> ZTSentryTransport::lost_events() const {
  Guard guard(transport_mutex_);
  return lost_;
}

double ZTSentryTransport::throttled_until(const std::string& category) const {
  // This lock guards throttled_until_, so the read waits for a running pass to finish.
  std::lock_guard<std::mutex> pass(delivery_mutex_);
  const auto it = throttled_until_.find(category);
  return it == throttled_until_.end() ? 0.0 : it->second;
}

}  // namespace quildo::sentry

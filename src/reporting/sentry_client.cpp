// SPDX-License-Identifier: Apache-2.0
#include "reporting/sentry_client.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "core/log.hpp"
#include "core/text.hpp"
#include "http_client/utils.hpp"
#include "reporting/scope.hpp"
#include "reporting/sentry_protocol.hpp"
#include "reporting/sentry_transport.hpp"

namespace quildo::sentry {
namespace {

// The 36-character UUID loses its four dashes, which leaves the 32 hexadecimal digits used as the
// event id.
std::string event_id() {
  std::string id = make_request_id();
  std::erase(id, '-');
  return id;
}

// Only strings, objects and arrays change. A string longer than max_bytes is cut by utf8_prefix;
// an object is rebuilt from its first MAX_COLLECTION_ITEMS members, with each key cut to
// MAX_TAG_VALUE_BYTES; an array loses its items past that count. Numbers, booleans and null stay
// as they are, and the same bound applies at every depth.
void cut(nlohmann::ordered_json& value, std::size_t max_bytes) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() > max_bytes) value = std::string(utf8_prefix(text, max_bytes));
    return;
  }
  if (value.is_object()) {
    std::size_t n = 0;
    nlohmann::ordered_json kept = nlohmann::ordered_json::object();
    for (auto it = value.begin(); it != value.end() && n < MAX_COLLECTION_ITEMS; ++it, ++n) {
      nlohmann::ordered_json member = it.value();
      cut(member, max_bytes);
      // Two keys that share their first MAX_TAG_VALUE_BYTES bytes become one key, and the later
      // member replaces the earlier one.
      kept[std::string(utf8_prefix(it.key(), MAX_TAG_VALUE_BYTES))] = std::move(member);
    }
    value = std::move(kept);
    return;
  }
  if (value.is_array()) {
    if (value.size() > MAX_COLLECTION_ITEMS) value.erase(value.begin() + MAX_COLLECTION_ITEMS, value.end());
    for (auto& item : value) cut(item, max_bytes);
  }
}

// "Traceback (most recent call last):\n  <type>: <what>": the type and the text of the error.
std::pair<std::string, std::string> split_traceback(std::string_view traceback) {
  // The last line of the trimmed text is split at its first ": ", so "Traceback ...\n  ValueError:
  // bad: x" gives {"ValueError", "bad: x"}. A line without ": " becomes the type with an empty
  // value, and an empty traceback gives two empty strings.
  std::string_view last = trim(traceback);
  if (const std::size_t nl = last.rfind('\n'); nl != std::string_view::npos) last = trim(last.substr(nl + 1));
  const std::size_t colon = last.find(": ");
  if (colon == std::string_view::npos) return {std::string(last), {}};
  return {std::string(last.substr(0, colon)), std::string(last.substr(colon + 2))};
}

}  // namespace

std::string utc_time_text(double unix_time, bool iso) {
  using namespace std::chrono;
  // Flooring, rather than truncating, puts a negative time such as -0.25 in the second before zero
  // with a fraction of 0.75, so the microseconds stay non-negative.
  const double whole = std::floor(unix_time);
  const sys_seconds at{seconds{static_cast<long long>(whole)}};
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{at - day};
  // A fraction of 0.9999996 rounds to 1000000 and is clamped to 999999 instead of being carried
  // into the seconds; 1.5 gives "1970-01-01T00:00:01.500000Z".
  const long micros = std::clamp(std::lround((unix_time - whole) * 1e6), 0L, 999999L);
  char buf[64];
  if (iso) {
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%06ldZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), micros);
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
  }
  return buf;
}

// Each top-level member picks its bound by name: a tag value keeps at most 200 bytes, a "logentry"
// text 8192 and any other text 1024. The event's own top-level members are not counted against
// MAX_COLLECTION_ITEMS; only the collections inside them are.
void bound_event(nlohmann::ordered_json& event) {
  if (!event.is_object()) return;
  for (auto it = event.begin(); it != event.end(); ++it) {
    if (it.key() == "tags") {
      cut(it.value(), MAX_TAG_VALUE_BYTES);
    } else if (it.key() == "message" || it.key() == "logentry" || it.key() == "exception") {
      cut(it.value(), MAX_MESSAGE_BYTES);
    } else {
      cut(it.value(), MAX_VALUE_BYTES);
    }
  }
}

SentryClient::SentryClient(ClientOptions options, ZTSentryTransport& transport, const Clock& clock)
    : transport_(transport), clock_(clock), options_(std::move(options)), generator_(std::random_device{}()) {}

void SentryClient::set_sample_rate(double rate) {
  std::lock_guard<std::mutex> guard(options_mutex_);
  options_.sample_rate = rate;
}

double SentryClient::sample_rate() const {
  std::lock_guard<std::mutex> guard(options_mutex_);
  return options_.sample_rate;
}

bool SentryClient::send_default_pii() const {
  std::lock_guard<std::mutex> guard(options_mutex_);
  return options_.send_default_pii;
}

void SentryClient::set_context(const std::string& name, nlohmann::ordered_json value) {
  std::lock_guard<std::mutex> guard(options_mutex_);
  contexts_[name] = std::move(value);
}

void SentryClient::set_tag(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> guard(options_mutex_);
  tags_[key] = value;
}

// This is called only from _capture, with options_mutex_ held, so generator_ and an injected
// random function never run on two threads at once.
double SentryClient::_random() {
  if (options_.random) return options_.random();
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator_);
}

// Process tags are copied before the scope is read, so the "domain" and "device_id" of a scope
// replace process tags with the same names. The scope used is the one open on the calling thread.
nlohmann::ordered_json SentryClient::_base_event(std::string_view level) {
  nlohmann::ordered_json event;
  event["event_id"] = event_id();
  event["timestamp"] = utc_time_text(clock_.time(), /*iso=*/true);
  event["platform"] = "native";
  event["level"] = level;
  {
    std::lock_guard<std::mutex> guard(options_mutex_);
    event["release"] = options_.release;
    event["environment"] = options_.environment;
    if (!options_.server_name.empty()) event["server_name"] = options_.server_name;
    event["tags"] = tags_;
    event["contexts"] = contexts_;
  }
  if (const std::optional<ReportScope> scope = current_scope()) {
    event["user"] = {{"username", scope->username}};
    event["tags"]["domain"] = scope->domain;
    event["tags"]["device_id"] = scope->device_id;
  }
  event["sdk"] = {{"name", CLIENT_NAME}, {"version", CLIENT_VERSION}};
  return event;
}

std::optional<std::string> SentryClient::capture_log_record(const LogRecord& record) {
  // Any level below LEVEL_CRITICAL, including levels under error, is reported as "error".
  nlohmann::ordered_json event = _base_event(record.level >= log::LEVEL_CRITICAL ? "fatal" : "error");
  event["logger"] = record.logger;
  event["logentry"] = {{"formatted", record.message}};
  if (!record.traceback.empty()) {
    auto [type, value] = split_traceback(record.traceback);
    event["exception"] = {{"values", nlohmann::ordered_json::array({{{"type", type}, {"value", value}}})}};
  }
  event["extra"] = {{"process_name", record.process_name}, {"thread_name", record.thread_name}};
  return _capture(std::move(event), {{"log_record", true}});
}

// Rethrowing serves only to enter a catch block, where log::current_traceback() is taken. A null
// pointer skips this, and the event is then typed "unknown error" with an empty value.
std::optional<std::string> SentryClient::capture_exception(std::exception_ptr error) {
  std::string traceback;
  try {
    if (error) std::rethrow_exception(error);
  } catch (...) {
    traceback = log::current_traceback();
  }
  auto [type, value] = split_traceback(traceback);
  if (type.empty()) type = "unknown error";
  nlohmann::ordered_json event = _base_event("fatal");
  event["exception"] = {
      {"values", nlohmann::ordered_json::array(
                     {{{"type", type}, {"value", value}, {"mechanism", {{"type", "uncaught"}, {"handled", false}}}}})}};
  return _capture(std::move(event), {{"exc_info", true}});
}

std::optional<std::string> SentryClient::_capture(nlohmann::ordered_json event, const nlohmann::ordered_json& hint) {
  BeforeSend before_send;
  {
    std::lock_guard<std::mutex> guard(options_mutex_);
    const double rate = options_.sample_rate;
    // A rate of 1 or more keeps every event without drawing a number. Otherwise an event is kept
    // only when the draw is below the rate: 0 keeps none, 0.25 with a draw of 0.3 drops the event,
    // and a NaN rate drops all of them.
    if (!(rate >= 1.0) && !(_random() < rate)) {
      transport_.record_lost_event("sample_rate", std::string(CATEGORY_ERROR));
      return std::nullopt;
    }
    // The hook is copied out so that it runs after the lock is released; it can then call set_tag
    // or sample_rate without blocking on options_mutex_.
    before_send = options_.before_send;
  }
  if (before_send) {
    std::optional<nlohmann::ordered_json> kept = before_send(std::move(event), hint);
    if (!kept) {
      transport_.record_lost_event("before_send", std::string(CATEGORY_ERROR));
      return std::nullopt;
    }
    event = std::move(*kept);
  }
  // Bounding comes after the hook, so anything the hook adds is bounded too.
  bound_event(event);
  // The id is read after the hook, so a hook that removes "event_id" gets "" back.
  std::string id = event.value("event_id", std::string());
  transport_.capture_event(std::move(event));
  return id;
}

}  // namespace quildo::sentry

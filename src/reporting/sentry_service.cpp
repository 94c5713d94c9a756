// SPDX-License-Identifier: Apache-2.0
#include "reporting/sentry_service.hpp"

#include <cmath>
#include <shared_mutex>

#include "core/log.hpp"
#include "core/pattern.hpp"
#include "core/text.hpp"
#include "core/thread_name.hpp"
#include "reporting/sentry_client.hpp"
#include "reporting/sentry_protocol.hpp"
#include "reporting/sentry_transport.hpp"

namespace quildo {
namespace {

constexpr std::string_view CTX_SENTRY = "UTIL ";
constexpr std::string_view FILTERED = "[Filtered]";

// Secrets whose value runs to the end of the line, or is one JSON object ("cookies {...}").
const Pattern& line_secret_pattern() {
  static const Pattern pattern(
      R"re((?:set-cookie|cookies?|authorization)"?(?:\s*[:=]\s*(\{[^}\n]{0,8192}\}|[^\n]+)|\s+(\{[^}\n]{0,8192}\})))re",
      PatternOptions{.caseless = true, .unicode = false});
  return pattern;
}

// Secrets whose value is one word.
const Pattern& word_secret_pattern() {
  static const Pattern pattern(
      R"re((?:(?:access|refresh|lock|oauth|auth|session|csrf|api)?[_-]?token|password|passwd|secret|api[_-]?key)"?\s*[:=]\s*"?([^\s"&,;}\]']+))re",
      PatternOptions{.caseless = true, .unicode = false});
  return pattern;
}

// `text` with the first group that took part in each match of `pattern` replaced by FILTERED.
std::string mask_group(std::string_view text, const Pattern& pattern) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::optional<Pattern::Match> m = pattern.search(text.substr(pos));
    if (!m) break;
    std::size_t g = 1;
    while (g < m->groups.size() && m->groups[g].first == Pattern::Match::UNSET) ++g;
    if (g == m->groups.size()) break;
    const auto [begin, end] = m->groups[g];
    out.append(text.substr(pos, begin));
    out.append(FILTERED);
    pos += std::max(end, begin + 1);
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

void scrub_all(nlohmann::ordered_json& value) {
  if (value.is_string()) {
    value = scrub_secrets(value.get_ref<const std::string&>());
  } else if (value.is_structured()) {
    for (auto& item : value) scrub_all(item);
  }
}

// The release: the displayed version without its last dot-separated part.
std::string release_of(const std::string& display) {
  const std::size_t dot = display.rfind('.');
  return dot == std::string::npos ? display : display.substr(0, dot);
}

// Records raised while a record is turned into an event (by the client itself) are not reported.
thread_local bool t_emitting = false;

}  // namespace

std::string scrub_secrets(std::string_view text) {
  std::string out = log::mask_secrets(text);
  out = mask_group(out, line_secret_pattern());
  return mask_group(out, word_secret_pattern());
}

// The error log's hold on the service: cleared when the service goes, so that a record logged
// later (the log outlives the service) finds nobody rather than a destroyed object.
struct SentryService::SinkGate {
  std::shared_mutex mutex;  // guards service
  SentryService* service = nullptr;
};

SentryService::SentryService(Bus& bus, SentryServiceOptions options, Clock& clock)
    : TaskHandler(bus), process_name_(options.process_name), gate_(std::make_shared<SinkGate>()) {
  environment_ =
      std::string(options.env_value && *options.env_value == SENTRY_ENV_QA ? SENTRY_ENV_QA : SENTRY_ENV_PROD);
  accept_all_ = environment_ == SENTRY_ENV_QA;
  const std::string& dsn_text = accept_all_ ? options.dsn_qa : options.dsn_prod;
  if (trim(dsn_text).empty()) {
    log::info("Crash reports are off: the build has no DSN for {}", CTX_SENTRY, environment_);
  } else {
    try {
      sentry::SentryTransportOptions transport_options;
      transport_options.dsn = sentry::Dsn::parse(dsn_text);
      transport_options.online = options.online ? options.online : [] { return true; };
      transport_options.transport_queue_size = options.transport_queue_size;
      transport_options.send_client_reports = options.send_client_reports;
      transport_options.http = options.http;
      transport_ = std::make_unique<sentry::ZTSentryTransport>(std::move(transport_options), clock);
    } catch (const sentry::BadDsn& e) {
      log::warn("Crash reports are off: the DSN for {} cannot be used: {}", CTX_SENTRY, environment_, e.what());
    }
  }
  if (transport_) {
    sentry::ClientOptions client_options;
    client_options.release = release_of(options.version_display);
    client_options.environment = environment_;
    client_options.server_name = options.server_name;
    client_options.send_default_pii = true;
    client_options.sample_rate = 0.0;
    client_options.random = options.random;
    client_options.before_send = [this](nlohmann::ordered_json event, const nlohmann::ordered_json& hint) {
      return remove_sensitive_data(std::move(event), hint);
    };
    client_ = std::make_unique<sentry::SentryClient>(std::move(client_options), *transport_, clock);
    client_->set_context("platform",
                         {{"name", options.platform_name}, {"version", options.os_version}, {"arch", options.arch}});
    client_->set_tag("build_ver", options.version_display);
    client_->set_tag("start_time", sentry::utc_time_text(clock.time(), /*iso=*/false));
  }
  gate_->service = this;
  update_sample_rate(0.0, "init");
}

SentryService::~SentryService() {
  std::unique_lock<std::shared_mutex> guard(gate_->mutex);
  gate_->service = nullptr;
}

void SentryService::attach_to_error_log() {
  log::add_error_sink(
      [gate = gate_](int level, const std::string& ctx, const std::string& message, const std::string& traceback) {
        std::shared_lock<std::shared_mutex> guard(gate->mutex);
        if (gate->service != nullptr) gate->service->emit(level, ctx, message, traceback);
      });
}

void SentryService::emit(int level, const std::string& ctx, const std::string& message, const std::string& traceback) {
  if (level < log::LEVEL_ERROR || !client_ || t_emitting) return;
  t_emitting = true;
  try {
    sentry::LogRecord record;
    record.level = level;
    record.logger = std::string(trim(ctx));
    record.message = message;
    record.traceback = traceback;
    record.process_name = process_name_;
    record.thread_name = current_thread_name();
    client_->capture_log_record(record);
  } catch (...) {
    // a report that cannot be built never reaches the code that logged the error
  }
  t_emitting = false;
}

void SentryService::update_sample_rate(double rate, std::string_view reason) {
  if (std::isnan(rate)) return;
  rate = std::clamp(rate, 0.0, 1.0);
  if (accept_all_) rate = 1.0;
  {
    std::lock_guard<std::mutex> guard(rate_mutex_);
    if (rate == sample_rate_) return;
    sample_rate_ = rate;
    if (client_) client_->set_sample_rate(rate);
  }
  log::info("Updating sentry sample rate to {} ({})", CTX_SENTRY, rate, reason);
}

double SentryService::sample_rate() const {
  std::lock_guard<std::mutex> guard(rate_mutex_);
  return sample_rate_;
}

void SentryService::tick(std::string_view state, bool timeout) {
  if (timeout) {
    if (state == TASK_ACTIVE) tick_active(false);
    return;
  }
  // Woken early: a graceful restart, or the last call of a stopping task. While the bus is paused
  // for an outage the queue stays for the next pass after the network is back.
  if (state == TASK_PASSIVE) return;
  tick_active(true);
}

void SentryService::tick_active(bool force) {
  if (transport_) transport_->deliver(force);
}

std::optional<nlohmann::ordered_json> SentryService::remove_sensitive_data(nlohmann::ordered_json event,
                                                                           const nlohmann::ordered_json&) const {
  if (event.is_object() && event.contains("server_name") && !(client_ && client_->send_default_pii())) {
    event.erase("server_name");
  }
  scrub_all(event);
  return event;
}

void SentryService::capture_uncaught(std::exception_ptr error) {
  if (!client_) return;
  try {
    client_->capture_exception(error);
    transport_->deliver(true);
  } catch (...) {
  }
}

}  // namespace quildo

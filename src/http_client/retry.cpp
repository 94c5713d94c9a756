// SPDX-License-Identifier: Apache-2.0
#include "http_client/retry.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/text.hpp"
#include "http_client/exceptions.hpp"

namespace quildo {

// The clock is stored as a pointer, so it must outlive the Retry.
Retry::Retry(const Clock& clock, double multiplier, double max_sleep, std::int64_t max_retries)
    : clock_(&clock), multiplier_(multiplier), max_sleep_(max_sleep), max_retries_(max_retries) {}

void Retry::delay() {
  // The counter is raised before the sleep is computed, so the first failure uses attempt 1: 1 ×
  // 2^3 = 8 s. With max_sleep 1800, attempt 9 gives 2^11 = 2048, which is capped to 1800.
  ++attempt_;
  // 2^(attempt + 2) overflows nothing in a double for any attempt count (it saturates at
  // infinity, which max_sleep then caps).
  sleep_ = std::min(max_sleep_, multiplier_ * std::pow(2.0, static_cast<double>(attempt_) + 2.0));
  // The deadline uses the monotonic clock, so changes to the wall clock don't move it.
  wait_until_ = clock_->monotonic() + sleep_;
}

bool Retry::wait(double timeout) const {
  // Any nonzero timeout throws, and a negative one does too.
  if (timeout != 0) throw std::invalid_argument("only non-blocking calls are supported");
  // A fresh or reset counter has wait_until 0, so it passes at once. The test is <=, so the exact
  // deadline counts as passed.
  return wait_until_ <= clock_->monotonic();
}

void Retry::reset() {
  attempt_ = 0;
  sleep_ = 0;
  wait_until_ = 0;
}

// std::max never moves the counter back. With max_retries 9 it goes to 8, and a spent counter at 9
// stays at 9.
void Retry::expend() { attempt_ = std::max(max_retries_ - 1, attempt_); }

// Only HTTPError and types derived from it are caught. Any other exception leaves with the counter
// unchanged.
bool Retry::guard(const std::function<void()>& block) {
  try {
    block();
    return true;
  } catch (const HTTPError&) {
    // delay() runs before the test, so the failure that reaches max_retries throws. With
    // max_retries 3, failures one and two return false and the third throws.
    delay();
    if (!*this) throw RetryLimitError("Reached retries limit: " + std::to_string(max_retries_));
    return false;
  }
}

namespace {

// Splits on blanks (and a comma after the weekday).
std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ',')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != ',') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Only digits are accepted, so from_chars never sees a sign or a blank. The width limits give 1–2
// digits for the day and exactly 4 for the year.
bool parse_int(std::string_view s, int& out, std::size_t min_digits, std::size_t max_digits) {
  if (s.size() < min_digits || s.size() > max_digits) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::optional<long long> parse_http_date(std::string_view value) {
  static constexpr std::array<std::string_view, 7> DAYS = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::vector<std::string_view> t = tokens(value);
  // A weekday is dropped only when it is the first token. It is never checked against the date.
  if (!t.empty() && std::any_of(DAYS.begin(), DAYS.end(), [&](std::string_view d) { return ascii_iequals(d, t[0]); }))
    t.erase(t.begin());
  // After that, exactly day, month, year, time and zone must remain.
  if (t.size() != 5) return std::nullopt;
  int day = 0;
  int year = 0;
  if (!parse_int(t[0], day, 1, 2) || !parse_int(t[2], year, 4, 4)) return std::nullopt;
  int month = 0;
  for (std::size_t m = 0; m < MONTHS.size(); ++m) {
    if (ascii_iequals(MONTHS[m], t[1])) month = static_cast<int>(m) + 1;
  }
  if (month == 0) return std::nullopt;
  std::string_view zone = t[4];
  // Only the named zones GMT, UTC and UT are accepted. Numeric offsets are refused.
  if (!ascii_iequals(zone, "GMT") && !ascii_iequals(zone, "UTC") && !ascii_iequals(zone, "UT")) return std::nullopt;
  std::string_view clock = t[3];
  int hh = 0;
  int mm = 0;
  int ss = 0;
  if (clock.size() != 8 || clock[2] != ':' || clock[5] != ':' || !parse_int(clock.substr(0, 2), hh, 2, 2) ||
      !parse_int(clock.substr(3, 2), mm, 2, 2) || !parse_int(clock.substr(6, 2), ss, 2, 2))
    return std::nullopt;
  // A seconds value of 60 is allowed and simply adds into the next minute in the sum below.
  if (hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  // ok() rejects impossible dates such as 31 Feb, which the range checks above let through.
  if (!ymd.ok()) return std::nullopt;
  // sys_days counts days from 1970-01-01, and the count is negative for earlier dates.
  long long days = std::chrono::sys_days(ymd).time_since_epoch().count();
  // For example, 14 Nov 2023 22:13:20 gives 1'700'000'000.
  return days * 86400 + hh * 3600 + mm * 60 + ss;
}

namespace {

std::optional<long long> parse_integer(std::string_view value) {
  std::string_view s = trim(value);
  // from_chars rejects a leading '+', so one '+' is removed here. "+-5" is still refused, while
  // "-5" passes and gives a negative wait.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  long long n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Trailing text such as ".5" in "12.5", and values out of range, give nullopt.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

long long parse_retry_header(std::optional<std::string_view> value, const Clock& clock) {
  // An absent or empty value returns before any logging.
  if (!value || value->empty()) return 0;
  // The date form is tried before the integer form.
  if (std::optional<long long> when = parse_http_date(*value)) {
    // Truncation goes toward zero. With now at 1'700'000'000.25 and a date of 1'700'000'090, the
    // gap of 89.75 gives 89.
    long long seconds = static_cast<long long>(std::trunc(static_cast<double>(*when) - clock.time()));
    log::default_logger(log::LEVEL_DEBUG,
                        "Parsed " + std::string(*value) + " as " + std::to_string(seconds) + " seconds");
    return seconds;
  }
  // Text that reads as neither a date nor an integer falls through to the warning.
  if (std::optional<long long> n = parse_integer(*value)) return *n;
  log::default_logger(log::LEVEL_WARNING,
                      "Invalid Retry-After header value (" + std::string(*value) + "): Using default sleep interval");
  return 0;
}

}  // namespace quildo

// SPDX-License-Identifier: Apache-2.0
// Retry: an attempt counter with exponential back-off, and the parser of "Retry-After" values.
//
// Each failure (delay()) makes the next attempt wait multiplier × 2^(attempt + 2) seconds, capped
// at max_sleep: 8, 16, 32, ... seconds with the default multiplier of 1. The counter never
// sleeps; callers ask wait(0) whether the back-off has passed. A Retry is spent once `attempt`
// reaches `max_retries`; it then tests false until reset().
//
// A Retry belongs to one owner and is not safe for concurrent use; the clock it is given must
// outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/clock.hpp"

namespace quildo {

// A guarded block ran out of attempts. Not a RequestException.
class RetryLimitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Retry {
 public:
  static constexpr double UNLIMITED_SLEEP = std::numeric_limits<double>::infinity();
  static constexpr std::int64_t UNLIMITED_RETRIES = std::numeric_limits<std::ptrdiff_t>::max();

  explicit Retry(const Clock& clock, double multiplier = 1.0, double max_sleep = UNLIMITED_SLEEP,
                 std::int64_t max_retries = UNLIMITED_RETRIES);

  // True while attempts are left (attempt < max_retries).
  explicit operator bool() const { return attempt_ < max_retries_; }

  // Records one failure and starts the next back-off.
  void delay();
  // Whether the back-off has passed. Only timeout 0 is allowed: any other value throws
  // std::invalid_argument("only non-blocking calls are supported").
  bool wait(double timeout = 0) const;
  // Back to fresh: attempt, sleep and wait_until 0.
  void reset();
  // Moves to the last attempt, so that the next delay() spends the counter.
  void expend();

  // Runs `block` as a guarded attempt. Returns true when it finished normally. An HTTPError (or a
  // type derived from it) leaving the block counts one failure (delay()) and is swallowed
  // (returns false), unless the attempts are now spent: then RetryLimitError("Reached retries
  // limit: <max_retries>") is thrown. Any other error passes through and counts nothing.
  bool guard(const std::function<void()>& block);

  double multiplier() const { return multiplier_; }
  double max_sleep() const { return max_sleep_; }
  std::int64_t max_retries() const { return max_retries_; }
  std::int64_t attempt() const { return attempt_; }
  // The last back-off in seconds.
  double sleep() const { return sleep_; }
  // Monotonic time before which the next attempt should not start.
  double wait_until() const { return wait_until_; }

 private:
  const Clock* clock_;
  double multiplier_;
  double max_sleep_;
  std::int64_t max_retries_;
  std::int64_t attempt_ = 0;
  double sleep_ = 0;
  double wait_until_ = 0;
};

// Seconds to wait that a "Retry-After" value asks for: an HTTP date (seconds from the clock's now
// to that instant, truncated toward zero, negative when past) or a base-10 integer. An absent or
// empty value gives 0; an unreadable one logs a warning to the general log and gives 0.
long long parse_retry_header(std::optional<std::string_view> value, const Clock& clock);

// An HTTP date such as "Wed, 21 Oct 2015 07:28:00 GMT" (the weekday may be left out), as Unix
// seconds; nullopt when the text is not one.
std::optional<long long> parse_http_date(std::string_view value);

}  // namespace quildo

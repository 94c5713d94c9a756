// SPDX-License-Identifier: Apache-2.0
#include "core/clock.hpp"

#include <chrono>
#include <thread>

namespace quildo {

// Seconds from steady_clock as a double. Its epoch is unspecified, so only differences between
// readings mean anything.
double SystemClock::monotonic() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double SystemClock::time() const {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Negative waits are clamped to zero. wait_until with a predicate returns the predicate's final
// value, so negating it yields true only when the deadline passed with woken() still false.
bool SystemClock::wait_for(std::condition_variable_any& cv, std::unique_lock<std::recursive_mutex>& lock,
                           double seconds, const std::function<bool()>& woken) {
  if (seconds < 0) seconds = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                         std::chrono::duration<double>(seconds));
  return !cv.wait_until(lock, deadline, woken);
}

// Zero or negative durations return at once without sleeping.
void SystemClock::sleep(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// A function-local static, built on first use and shared by every caller.
Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

// advance() never notifies the condition variable, so this polls woken() and the manual time every
// millisecond of real time. woken() is tested first, so a waiter woken exactly at the deadline
// reports false.
bool ManualClock::wait_for(std::condition_variable_any& cv, std::unique_lock<std::recursive_mutex>& lock,
                           double seconds, const std::function<bool()>& woken) {
  const double deadline = now_.load() + (seconds < 0 ? 0 : seconds);
  // The count rises for the whole wait, so a test can poll waiters() to know a worker is parked
  // before it advances the clock.
  ++waiters_;
  bool timed_out = false;
  while (true) {
    if (woken()) break;
    if (now_.load() >= deadline) {
      timed_out = true;
      break;
    }
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  --waiters_;
  return timed_out;
}

// The same deadline loop as wait_for, with a plain real-time sleep instead of a condition
// variable.
void ManualClock::sleep(double seconds) {
  const double deadline = now_.load() + (seconds < 0 ? 0 : seconds);
  ++waiters_;
  while (now_.load() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  --waiters_;
}

}  // namespace quildo

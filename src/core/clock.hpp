// SPDX-License-Identifier: Apache-2.0
// Time seam. Code that sleeps, schedules or compares times takes a Clock, so that tests drive a
// one-second tick or a 540-second lock refresh with a ManualClock instead of waiting.
//
// Both clocks are safe for concurrent use from several threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace quildo {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds on a clock that never goes back (for intervals and deadlines).
  virtual double monotonic() const = 0;
  // Seconds since the Unix epoch (for file times and records).
  virtual double time() const = 0;
  // Waits on `cv` (with `lock` held by the caller) until `woken()` is true or `seconds` of this
  // clock's time have passed. Returns true when the time ran out, false when woken.
  virtual bool wait_for(std::condition_variable_any& cv, std::unique_lock<std::recursive_mutex>& lock, double seconds,
                        const std::function<bool()>& woken) = 0;
  // Sleeps for `seconds` of this clock's time.
  virtual void sleep(double seconds) = 0;
};

// The real clocks of the machine.
class SystemClock : public Clock {
 public:
  double monotonic() const override;
  double time() const override;
  bool wait_for(std::condition_variable_any& cv, std::unique_lock<std::recursive_mutex>& lock, double seconds,
                const std::function<bool()>& woken) override;
  void sleep(double seconds) override;
};

// The process's system clock.
Clock& system_clock();

// A clock that moves only when a test advances it. Waiters notice an advance within about a
// millisecond of real time.
class ManualClock : public Clock {
 public:
  explicit ManualClock(double start_time = 1'700'000'000.0) : now_(start_time) {}
  double monotonic() const override { return now_.load(); }
  double time() const override { return now_.load(); }
  bool wait_for(std::condition_variable_any& cv, std::unique_lock<std::recursive_mutex>& lock, double seconds,
                const std::function<bool()>& woken) override;
  void sleep(double seconds) override;
  void advance(double seconds) { now_.store(now_.load() + seconds); }
  void set(double t) { now_.store(t); }
  // Number of wait_for/sleep calls under way right now (lets a test know a worker is waiting).
  int waiters() const { return waiters_.load(); }

 private:
  std::atomic<double> now_;
  std::atomic<int> waiters_{0};
};

}  // namespace quildo

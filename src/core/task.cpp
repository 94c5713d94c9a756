// SPDX-License-Identifier: Apache-2.0
#include "core/task.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <stdexcept>

#include "core/bus.hpp"
#include "core/log.hpp"
#include "core/thread_guard.hpp"
#include "core/thread_name.hpp"

namespace quildo {

namespace {

// A fresh uniform number in [0, 1) per call; one generator per thread, so no lock is needed.
double uniform() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

// The random part of a schedule, drawn only when there is a jitter at all.
double jitter_of(double jitter) { return jitter == 0 ? 0.0 : uniform() * jitter; }

// Longest wait handed to the clock: an unbounded schedule waits "forever" without overflowing the
// clock's time arithmetic (about 31 years).
constexpr double MAX_WAIT = 1e9;
double bounded_wait(double seconds) { return std::isnan(seconds) ? 0.0 : std::clamp(seconds, 0.0, MAX_WAIT); }

// "1", "0.5", "1812.346": the wait with at most three decimals and no trailing zeros.
std::string format_seconds(double seconds) {
  if (!std::isfinite(seconds)) return seconds > 0 ? "inf" : "nan";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", seconds);
  std::string s(buf);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (s == "-0") s = "0";
  return s;
}

}  // namespace

// ---- schedules ------------------------------------------------------------------------------

Schedule periodic(double wait, double delay, double jitter) {
  return [=](int attempt) { return (attempt == 0 ? delay : wait) + jitter_of(jitter); };
}

Schedule incremental(double start, double step, double stop, double jitter) {
  return [=](int attempt) {
    const double value = start + std::max(0, attempt - 1) * step + jitter_of(jitter);
    return std::min(value, stop);
  };
}

Schedule exponential(double multiplier, double stop, double jitter) {
  return [=](int attempt) {
    const double value = std::ldexp(multiplier, std::max(0, attempt - 1)) + jitter_of(jitter);
    return std::min(value, stop);
  };
}

// ---- handler --------------------------------------------------------------------------------

bool TaskHandler::transition(std::string_view, std::string_view) { return false; }

void TaskHandler::tick(std::string_view state, bool timeout) {
  if (!timeout) return;
  if (state == TASK_ACTIVE) {
    tick_active();
  } else if (state == TASK_PASSIVE) {
    tick_passive();
  }
}

// ---- task -----------------------------------------------------------------------------------

BackgroundTask::BackgroundTask(Bus& bus, TaskHandler& handler, Schedule schedule, Schedule retry, std::string name,
                               Clock& clock)
    : bus_(bus),
      handler_(handler),
      schedule_(std::move(schedule)),
      retry_(retry ? std::move(retry) : schedule_),
      name_(std::move(name)),
      clock_(clock) {
  if (!schedule_) throw std::invalid_argument("BackgroundTask " + name_ + " needs a schedule");
}

BackgroundTask::~BackgroundTask() {
  unsubscribe();
  std::thread worker;
  {
    Guard lock(mutex_);
    if (state_ != State::idle) _post(Event::stop);
    running_ = false;
    _wake();
    worker = std::move(worker_);
  }
  // Outside the lock: the worker needs it for its last tick and its farewell.
  if (worker.joinable()) worker.join();
}

void BackgroundTask::subscribe() {
  bus_.subscribe("start", this, [this] { start(); });
  bus_.subscribe("stop", this, [this] { stop(); });
  bus_.subscribe("graceful", this, [this] { graceful(); });
  bus_.subscribe("pause", this, [this] { pause(); });
  bus_.subscribe("resume", this, [this] { resume(); });
}

void BackgroundTask::unsubscribe() {
  for (std::string_view channel : {"start", "stop", "graceful", "pause", "resume"}) bus_.unsubscribe(channel, this);
}

void BackgroundTask::start() {
  Guard lock(mutex_);
  _post(Event::start);
  if (!_on_worker()) ready_cv_.wait(lock, [this] { return state_ != State::startup; });
}

void BackgroundTask::stop() {
  Guard lock(mutex_);
  _post(Event::stop);
  if (_on_worker()) return;
  ready_cv_.wait(lock, [this] { return state_ != State::shutdown; });
  _join_finished_worker();
}

void BackgroundTask::pause() {
  Guard lock(mutex_);
  _post(Event::pause);
}

void BackgroundTask::resume() {
  Guard lock(mutex_);
  _post(Event::resume);
}

void BackgroundTask::graceful() {
  Guard lock(mutex_);
  _wake();
}

bool BackgroundTask::join(std::optional<double> timeout) {
  Guard lock(mutex_);
  if (!_on_worker()) {
    auto is_void = [this] { return state_ == State::idle; };
    if (timeout) {
      clock_.wait_for(ready_cv_, lock, bounded_wait(*timeout), is_void);
    } else {
      ready_cv_.wait(lock, is_void);
    }
    _join_finished_worker();
  }
  return state_ == State::idle;
}

std::string_view BackgroundTask::state() const {
  Guard lock(mutex_);
  return _state_name(state_);
}

std::string_view BackgroundTask::_state_name(State s) {
  switch (s) {
    case State::idle:
      return TASK_VOID;
    case State::startup:
      return TASK_STARTUP;
    case State::active:
      return TASK_ACTIVE;
    case State::passive:
      return TASK_PASSIVE;
    case State::shutdown:
      return TASK_SHUTDOWN;
  }
  return TASK_VOID;
}

void BackgroundTask::_post(Event event) {
  State next = state_;
  switch (state_) {
    case State::idle:
      if (event == Event::start) {
        _start_action();
        next = State::startup;
      }
      break;
    case State::startup:
      if (event == Event::ready) {
        next = State::active;
      } else if (event == Event::stop) {
        _stop_action();
        next = State::idle;
      }
      break;
    case State::active:
      if (event == Event::stop) {
        _stop_action();
        next = State::shutdown;
      } else if (event == Event::pause) {
        next = State::passive;
      }
      break;
    case State::passive:
      if (event == Event::resume) {
        next = State::active;
      } else if (event == Event::stop) {
        _stop_action();
        next = State::shutdown;
      }
      break;
    case State::shutdown:
      if (event == Event::gone) {
        next = State::idle;
      } else if (event == Event::start) {
        _start_action();
        next = State::active;
      }
      break;
  }
  if (next != state_) {
    ready_cv_.notify_all();
    bool wake = false;
    try {
      wake = handler_.transition(_state_name(state_), _state_name(next));
    } catch (...) {
      bus_.log("Encountered error in " + name_ + " state transition callback", log::LEVEL_ERROR, true);
    }
    if (wake) _wake();
  }
  state_ = next;
}

void BackgroundTask::_start_action() {
  running_ = true;
  // A worker that has not finished its loop yet (it is waiting between cycles, or has not begun)
  // carries on now that running is set again, so there is never more than one worker.
  if (!_on_worker() && !worker_alive_) {
    _join_finished_worker();
    worker_alive_ = true;
    worker_ = std::thread([this] { _run(); });
    worker_id_ = worker_.get_id();
  }
  bus_.log("Started " + name_ + " task");
}

void BackgroundTask::_stop_action() {
  running_ = false;
  if (!_on_worker()) _wake();
  bus_.log("Stopped " + name_ + " task");
}

void BackgroundTask::_wake() {
  woken_ = true;
  pause_cv_.notify_all();
}

void BackgroundTask::_join_finished_worker() {
  // A finished worker has given up the lock for good (it marked itself finished while holding
  // it), so joining it here, even with the lock held, cannot wait on this thread.
  if (!worker_alive_ && worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void BackgroundTask::_run() {
  name_this_thread(name_);
  Guard lock(mutex_);
  guard_thread_body(name_, [this] { _post(Event::ready); });
  int attempt = 1;
  std::optional<double> wait;  // none: the first tick's delay
  const auto cycles = [&] {
    if (!wait) wait = schedule_(0);
    while (running_) {
      bus_.log("Scheduling next " + name_ + " tick after " + format_seconds(*wait) + " seconds", log::LEVEL_DEBUG);
      const double wait_started = clock_.monotonic();
      // Only a signal given while this wait is under way counts as an early wake.
      woken_ = false;
      const bool timeout = clock_.wait_for(pause_cv_, lock, bounded_wait(*wait), [this] { return woken_; });
      const bool flag = running_ && (timeout || attempt > 1);
      bool normal = true;
      try {
        handler_.tick(_state_name(state_), flag);
      } catch (const TaskRetry& retry) {
        normal = false;
        bus_.log("Retrying " + name_ + " tick because of " + retry.reason, log::LEVEL_DEBUG);
        wait = retry_(attempt);
        ++attempt;
      } catch (const TaskExit& exit) {
        normal = false;
        bus_.log("Stopping " + name_ + " tick because of " + exit.reason);
        _post(Event::stop);
      } catch (...) {
        bus_.log("Encountered error in " + name_ + " tick callback", log::LEVEL_ERROR, true);
      }
      if (normal) {
        wait = schedule_(1);
        // An early wake must not push the next timed tick later than the schedule had it.
        if (!timeout && attempt == 1) wait = std::max(0.0, wait_started + *wait - clock_.monotonic());
        attempt = 1;
      }
    }
  };
  // An error outside the tick (a schedule, the log, the clock) ends neither the task nor the
  // process: the next tick comes a second later.
  guard_thread_body(name_, cycles, [&] {
    if (!lock.owns_lock()) lock.lock();  // a wait that failed half-way
    wait = 1.0;
    attempt = 1;
    return running_;
  });
  if (!lock.owns_lock()) lock.lock();
  guard_thread_body(name_, [this] { _post(Event::gone); });
  worker_alive_ = false;
}

}  // namespace quildo

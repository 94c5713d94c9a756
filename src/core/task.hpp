// SPDX-License-Identifier: Apache-2.0
// Background tasks: a BackgroundTask runs one TaskHandler on its own worker thread, ticking it
// under a schedule (with a separate schedule after a TaskRetry), and follows the bus's start,
// stop, pause, resume and graceful events through the states "void", "startup", "active",
// "passive" and "shutdown".
//
// Ownership: the caller keeps the bus and the handler alive for as long as the task exists. The
// task joins its worker thread at the latest in its destructor (which stops a running task).
//
// Threads: every public operation of BackgroundTask is safe from any thread and runs under the
// task's re-entrant lock, which the worker holds except while it waits between ticks; so start,
// stop, pause, resume and graceful wait while a tick is in progress, and a handler may call them
// (or publish on the bus) from its own tick.
#pragma once

#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/clock.hpp"

namespace quildo {

class Bus;

inline constexpr std::string_view TASK_VOID = "void";
inline constexpr std::string_view TASK_STARTUP = "startup";
inline constexpr std::string_view TASK_ACTIVE = "active";
inline constexpr std::string_view TASK_PASSIVE = "passive";
inline constexpr std::string_view TASK_SHUTDOWN = "shutdown";

// Raised from a tick: the task waits retry(attempt) before the next tick. Deliberately not a
// std::exception, so that a handler's `catch (const std::exception&)` lets it through.
struct TaskRetry {
  explicit TaskRetry(std::string reason_text = "") : reason(std::move(reason_text)) {}
  std::string reason;
};

// Raised from a tick: the task stops until the bus starts again. Not a std::exception either.
struct TaskExit {
  explicit TaskExit(std::string reason_text = "") : reason(std::move(reason_text)) {}
  std::string reason;
};

// Wait in seconds before the tick of a given attempt (0 before the first tick, 1 between
// ordinary cycles, 1, 2, ... between retries). Safe to call from any thread.
using Schedule = std::function<double(int attempt)>;

inline constexpr double UNBOUNDED = std::numeric_limits<double>::infinity();

// U below is a fresh uniform random number in [0, 1) at every call; caps apply after the jitter.
// periodic: delay + U*jitter for attempt 0, wait + U*jitter otherwise.
Schedule periodic(double wait = 0, double delay = 0, double jitter = 0);
// incremental: min(start + max(0, a-1)*step + U*jitter, stop).
Schedule incremental(double start = 0, double step = 1, double stop = UNBOUNDED, double jitter = 0);
// exponential: min(multiplier * 2^max(0, a-1) + U*jitter, stop).
Schedule exponential(double multiplier = 1, double stop = UNBOUNDED, double jitter = 0);

// Base of every handler. Called only by its task's worker thread and, for transition(), by the
// thread that posts an event; always under the task's lock.
class TaskHandler {
 public:
  explicit TaskHandler(Bus& bus) : bus_(bus) {}
  virtual ~TaskHandler() = default;
  TaskHandler(const TaskHandler&) = delete;
  TaskHandler& operator=(const TaskHandler&) = delete;

  // Called on every state change; true wakes the worker at once. Default: false.
  virtual bool transition(std::string_view state, std::string_view next_state);
  // Called once per cycle. Default: tick_active() when `timeout` and "active", tick_passive()
  // when `timeout` and "passive", nothing otherwise.
  virtual void tick(std::string_view state, bool timeout);
  virtual void tick_active() = 0;
  virtual void tick_passive() {}

  Bus& bus() const { return bus_; }

 protected:
  Bus& bus_;
};

// A bus plug-in that runs `handler` on a worker thread named `name` (at most 15 characters reach
// the operating system).
class BackgroundTask {
 public:
  // An empty `retry` means `schedule`. Throws std::invalid_argument when `schedule` is empty.
  // `clock` times the ticks and must outlive the task.
  BackgroundTask(Bus& bus, TaskHandler& handler, Schedule schedule, Schedule retry, std::string name, Clock& clock);
  // Unsubscribes, stops a running task and joins its worker thread. Must not run on the task's own
  // worker thread (a handler never destroys its task).
  ~BackgroundTask();
  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;

  // Registers start, stop and graceful, pause and resume on the bus (priority 50).
  void subscribe();
  void unsubscribe();

  // Posts "start"; from another thread than the worker, waits until the state leaves "startup".
  void start();
  // Posts "stop"; from another thread than the worker, waits until the state leaves "shutdown"
  // (a running tick finishes first, then the handler gets one last tick with the flag false).
  void stop();
  void pause();
  void resume();
  // Wakes the worker: the next tick comes at once.
  void graceful();
  // From another thread than the worker, waits until the state is "void" or `timeout` seconds of
  // the task's clock have passed. True when the state is "void".
  bool join(std::optional<double> timeout = std::nullopt);

  std::string_view state() const;
  const std::string& name() const { return name_; }

 private:
  enum class State { idle, startup, active, passive, shutdown };
  enum class Event { start, ready, stop, pause, resume, gone };
  using Guard = std::unique_lock<std::recursive_mutex>;

  static std::string_view _state_name(State s);
  bool _on_worker() const { return std::this_thread::get_id() == worker_id_; }
  void _post(Event event);
  void _start_action();
  void _stop_action();
  void _wake();
  void _join_finished_worker();
  void _run();

  Bus& bus_;
  TaskHandler& handler_;
  Schedule schedule_;
  Schedule retry_;
  const std::string name_;
  Clock& clock_;

  mutable std::recursive_mutex mutex_;    // the task's lock: guards everything below
  std::condition_variable_any ready_cv_;  // signalled on every state change
  std::condition_variable_any pause_cv_;  // the worker waits on it between cycles
  bool woken_ = false;                    // set whenever pause_cv_ is signalled
  State state_ = State::idle;
  bool running_ = false;
  bool worker_alive_ = false;  // a worker thread exists and has not finished its loop
  std::thread worker_;
  std::thread::id worker_id_;
};

}  // namespace quildo

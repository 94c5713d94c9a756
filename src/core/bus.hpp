// SPDX-License-Identifier: Apache-2.0
// The process bus: a publish/subscribe spine that every long-lived part of the process hangs on.
//
// Channels in use: "start", "stop", "exit", "graceful", "log", "pause", "resume" (any other name
// works the same way). Each subscription is keyed by its channel and its owner (any stable
// address, usually the subscribing object); subscribing the same owner to the same channel again
// replaces the earlier subscription instead of adding a second one. A channel calls its
// subscribers in ascending priority (50 by default); equal priorities run in subscription order.
//
// Lifecycle: start() publishes "start"; exit() publishes "stop" then "exit" exactly once, from any
// thread, also while start() is still running (a start subscriber may never return, such as a
// tray message loop); in that case the process ends with exit code 0 once both channels have run.
// Otherwise exit() releases block(), on which the main thread waits.
//
// The bus owns no subscriber; an owner must unsubscribe before it goes away. Callbacks run on the
// publishing thread without any bus lock held, so a callback may publish, subscribe or exit.
// All operations are safe for concurrent use from several threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quildo {

// Raised by publish() after every subscriber has run when one or more of them raised.
class BusError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Bus {
 public:
  using Callback = std::function<void()>;

  static constexpr int DEFAULT_PRIORITY = 50;

  Bus() = default;
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  void subscribe(std::string_view channel, const void* owner, Callback cb, int priority = DEFAULT_PRIORITY);
  void unsubscribe(std::string_view channel, const void* owner);

  // Calls the channel's subscribers in ascending priority. A subscriber that raises is logged and
  // the others still run; afterwards BusError names the first failure.
  void publish(std::string_view channel);

  // Publishes "start"; returns when every start subscriber has returned. When a start subscriber
  // raises, the later ones are not called; the bus logs the error, exits (publishing "stop" and
  // "exit") and raises the error again.
  // Does nothing once the bus has started or exited.
  void start();
  // Publishes "stop" then "exit", once; later calls return at once. Never raises.
  void exit();
  void graceful() { publish("graceful"); }
  // Returns once the bus has exited.
  void block();
  bool exited() const;

  // Writes `msg` to error.log at `level` with the bus's context tag; with `traceback`, adds the
  // traceback of the exception being handled. Never raises.
  void log(std::string_view msg, int level = 20, bool traceback = false);

 private:
  enum class State { idle, starting, started, exiting, exited };
  struct Subscription {
    std::string channel;
    const void* owner;
    Callback cb;
    int priority;
    std::uint64_t seq;
  };

  // Runs the subscribers. With `starting`, stops calling them once an exit has been requested
  // and raises the first failure at once.
  void _publish(std::string_view channel, bool starting);
  // Publishes stop and exit and marks the bus exited; returns the state the bus was in.
  State _exit();

  mutable std::mutex mutex_;  // guards subscriptions_, next_seq_, state_, exit_requested_
  std::vector<Subscription> subscriptions_;
  std::uint64_t next_seq_ = 0;
  State state_ = State::idle;
  bool exit_requested_ = false;
  std::condition_variable exited_cv_;  // signalled when state_ becomes EXITED
};

}  // namespace quildo

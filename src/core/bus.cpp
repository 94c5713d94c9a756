// SPDX-License-Identifier: Apache-2.0
#include "core/bus.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "const/client_const.hpp"
#include "core/log.hpp"

namespace quildo {

void Bus::subscribe(std::string_view channel, const void* owner, Callback cb, int priority) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (Subscription& s : subscriptions_) {
    if (s.channel == channel && s.owner == owner) {
      // A second subscription of the same owner replaces the first, so it is never called twice.
      s.cb = std::move(cb);
      s.priority = priority;
      return;
    }
  }
  subscriptions_.push_back(Subscription{std::string(channel), owner, std::move(cb), priority, next_seq_++});
}

void Bus::unsubscribe(std::string_view channel, const void* owner) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::erase_if(subscriptions_, [&](const Subscription& s) { return s.channel == channel && s.owner == owner; });
}

void Bus::publish(std::string_view channel) { _publish(channel, false); }

void Bus::_publish(std::string_view channel, bool starting) {
  std::vector<Subscription> todo;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const Subscription& s : subscriptions_) {
      if (s.channel == channel) todo.push_back(s);
    }
  }
  std::stable_sort(todo.begin(), todo.end(), [](const Subscription& a, const Subscription& b) {
    return a.priority != b.priority ? a.priority < b.priority : a.seq < b.seq;
  });
  std::string first_failure;
  int failures = 0;
  for (const Subscription& s : todo) {
    if (starting) {
      // Once an exit is under way, nothing more is started.
      std::lock_guard<std::mutex> guard(mutex_);
      if (exit_requested_) break;
    }
    try {
      s.cb();
    } catch (...) {
      if (starting) {
        // A failed start ends the start: later subscribers (a tray loop that never returns, say)
        // would otherwise keep a half-started process alive.
        log("Error in '" + std::string(channel) + "' listener", log::LEVEL_ERROR, true);
        throw;
      }
      if (failures++ == 0) {
        try {
          std::rethrow_exception(std::current_exception());
        } catch (const std::exception& e) {
          first_failure = e.what();
        } catch (...) {
          first_failure = "unknown error";
        }
      }
      log("Error in '" + std::string(channel) + "' listener", log::LEVEL_ERROR, true);
    }
  }
  if (failures > 0) {
    throw BusError(std::to_string(failures) + " '" + std::string(channel) + "' listener(s) failed: " + first_failure);
  }
}

void Bus::start() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (state_ != State::idle) return;
    state_ = State::starting;
  }
  log("Bus STARTING");
  try {
    _publish("start", true);
  } catch (...) {
    log("Shutting down due to error in start listener", log::LEVEL_ERROR, true);
    {
      // The caller learns of the failure from the error raised below, so the process is not ended
      // here the way an exit requested during start ends it.
      std::lock_guard<std::mutex> guard(mutex_);
      if (state_ == State::starting) state_ = State::started;
    }
    exit();
    throw;
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (state_ != State::starting) return;  // an exit is under way
    state_ = State::started;
  }
  log("Bus STARTED");
}

void Bus::exit() {
  if (_exit() != State::starting) return;
  // A start subscriber has not returned (it may never return, like a tray's message loop), so no
  // caller is waiting in block(): the process ends here, once the logs are on disk.
  log("Bus exited while starting; ending the process");
  std::fflush(nullptr);
  log::shutdown();
  std::_Exit(0);
}

Bus::State Bus::_exit() {
  State before;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (exit_requested_) return State::exiting;
    exit_requested_ = true;
    before = state_;
    state_ = State::exiting;
  }
  log("Bus STOPPING");
  for (std::string_view channel : {std::string_view("stop"), std::string_view("exit")}) {
    try {
      _publish(channel, false);
    } catch (...) {
      // each failing subscriber has been logged; the exit goes on regardless
    }
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    state_ = State::exited;
  }
  exited_cv_.notify_all();
  log("Bus EXITED");
  return before;
}

void Bus::block() {
  std::unique_lock<std::mutex> guard(mutex_);
  exited_cv_.wait(guard, [this] { return state_ == State::exited; });
}

bool Bus::exited() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return state_ == State::exited;
}

void Bus::log(std::string_view msg, int level, bool traceback) {
  try {
    log::write(level, CTX_BUS, msg, traceback ? log::current_traceback() : std::string());
  } catch (...) {
    // logging must never take its caller down
  }
}

}  // namespace quildo

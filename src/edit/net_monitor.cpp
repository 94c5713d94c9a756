// SPDX-License-Identifier: Apache-2.0
// The network monitor and the offline throttle of the monitor task (declared in monitor.hpp).
#include <condition_variable>
#include <exception>
#include <mutex>

#include "const/client_const.hpp"
#include "core/log.hpp"
#include "core/thread_guard.hpp"
#include "core/thread_name.hpp"
#include "edit/monitor.hpp"

namespace quildo {

// ---- throttle -------------------------------------------------------------------------------

bool OfflineMonitorThrottler::skip_fs_update() {
  const double now = clock_->monotonic();
  if (last_sweep_ && *last_sweep_ + OFFLINE_MODIFY_CHECK_INTERVAL > now) return true;
  last_sweep_ = now;
  return false;
}

void OfflineMonitorThrottler::reset_offline_notifications() { last_sweep_.reset(); }

// ---- network monitor ------------------------------------------------------------------------

// Everything the thread touches. The thread keeps its own reference, so a thread that stop()
// leaves inside a ping still finds it when the ping returns.
struct NetworkMonitor::State {
  State(std::function<bool()> ping_fn, std::function<void(bool)> callback_fn, Clock& clock_ref)
      : ping(std::move(ping_fn)), callback(std::move(callback_fn)), clock(clock_ref) {}

  const std::function<bool()> ping;
  const std::function<void(bool)> callback;
  Clock& clock;  // touched only before quit is seen

  std::recursive_mutex mutex;  // the condition's lock: guards everything below
  std::condition_variable_any cv;
  bool online = true;
  bool quit = false;
  bool woken = false;    // set with every notification of cv
  bool pinging = false;  // a ping is under way (without the lock)
  int successful_pings = 0;

  using Guard = std::unique_lock<std::recursive_mutex>;

  void set_online(bool value) {
    if (online == value) return;
    online = value;
    if (!value) successful_pings = 0;
    if (callback) {
      try {
        callback(value);
      } catch (const std::exception& ex) {
        log::error("Exception while calling callback: {ex}", CTX_UTIL, log::kw("ex", ex.what()));
      } catch (...) {
        log::error("Exception while calling callback: {ex}", CTX_UTIL, log::kw("ex", "unknown error"));
      }
    }
    woken = true;
    cv.notify_all();
  }

  // One round: when offline, pings (with the lock released) and counts. Answers the wait before the
  // next round; nullopt while online or once quit is set.
  std::optional<double> round(Guard& lock) {
    if (online || quit) return std::nullopt;
    pinging = true;
    lock.unlock();
    bool ok = false;
    try {
      ok = ping();
    } catch (...) {
      ok = false;  // a ping that raises counts as failed
    }
    lock.lock();
    pinging = false;
    if (quit || online) return std::nullopt;
    if (!ok) {
      successful_pings = 0;
      return OFFLINE_PING_INTERVAL;
    }
    ++successful_pings;
    log::info("Recovering network (successful ping request: {success}/{to_recover})", CTX_UTIL,
              log::kw("success", successful_pings), log::kw("to_recover", PING_COUNT_TO_RECOVER));
    if (successful_pings >= PING_COUNT_TO_RECOVER) {
      set_online(true);
      return std::nullopt;
    }
    return RECOVERING_PING_INTERVAL;
  }
};

NetworkMonitor::NetworkMonitor(std::function<bool()> ping, std::function<void(bool)> callback, Clock& clock)
    : state_(std::make_shared<State>(std::move(ping), std::move(callback), clock)) {}

NetworkMonitor::~NetworkMonitor() { stop(); }

void NetworkMonitor::start() {
  State::Guard lock(state_->mutex);
  if (thread_.joinable() || state_->quit) return;
  thread_ = std::thread(&NetworkMonitor::_run, state_);
}

void NetworkMonitor::stop() {
  std::thread thread;
  bool inside_ping = false;
  {
    State::Guard lock(state_->mutex);
    state_->quit = true;
    state_->woken = true;
    state_->cv.notify_all();
    inside_ping = state_->pinging;
    thread = std::move(thread_);
  }
  if (!thread.joinable()) return;
  // A ping may wait on a peer that never answers; the process must not wait for it.
  if (inside_ping || thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

void NetworkMonitor::set_offline() {
  State::Guard lock(state_->mutex);
  state_->set_online(false);
}

bool NetworkMonitor::online() const {
  State::Guard lock(state_->mutex);
  return state_->online;
}

std::optional<double> NetworkMonitor::step() {
  State::Guard lock(state_->mutex);
  return state_->round(lock);
}

void NetworkMonitor::_run(std::shared_ptr<State> state) {
  name_this_thread("NET_MONITOR");
  const auto rounds = [&state] {
    State::Guard lock(state->mutex);
    while (!state->quit) {
      state->woken = false;
      const std::optional<double> interval = state->round(lock);
      if (state->quit) break;
      auto woken = [&state] { return state->quit || state->woken; };
      if (interval) {
        state->clock.wait_for(state->cv, lock, *interval, woken);
      } else {
        state->cv.wait(lock, woken);
      }
    }
  };
  // A failure outside the ping (which is contained already) must not end the process: the rounds
  // go on after one offline ping interval, unless the monitor stops meanwhile.
  const auto again = [&state] {
    State::Guard lock(state->mutex);
    state->pinging = false;
    if (state->quit) return false;
    state->clock.wait_for(state->cv, lock, OFFLINE_PING_INTERVAL, [&state] { return state->quit; });
    return !state->quit;
  };
  guard_thread_body("NET_MONITOR", rounds, again);
}

}  // namespace quildo

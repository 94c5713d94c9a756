// SPDX-License-Identifier: Apache-2.0
#include "core/supervisor.hpp"

#include <stdexcept>
#include <string_view>
#include <utility>

#include "core/bus.hpp"
#include "core/log.hpp"

namespace quildo {

ServerSupervisor::ServerSupervisor(Bus& bus, ListenerFactory factory) : bus_(bus), factory_(std::move(factory)) {}

// Unsubscribing first keeps bus events from reaching a half-destroyed object. An exception from
// stop() is logged instead of escaping the destructor.
ServerSupervisor::~ServerSupervisor() {
  unsubscribe();
  try {
    stop();
  } catch (...) {
    bus_.log("Error stopping the HTTP server", log::LEVEL_ERROR, true);
  }
}

void ServerSupervisor::subscribe() {
  bus_.subscribe(
      "start", this, [this] { start(); }, START_PRIORITY);
  bus_.subscribe("stop", this, [this] { stop(); });
  bus_.subscribe("graceful", this, [this] { graceful(); });
}

void ServerSupervisor::unsubscribe() {
  for (std::string_view channel : {"start", "stop", "graceful"}) bus_.unsubscribe(channel, this);
}

std::shared_ptr<Listener> ServerSupervisor::_create_and_start() {
  std::shared_ptr<Listener> fresh = factory_();
  // A null factory result counts as a failed start, so start() clears running_ again.
  if (!fresh) throw std::runtime_error("the HTTP server factory gave no server");
  fresh->start();
  return fresh;
}

void ServerSupervisor::_install(std::shared_ptr<Listener> fresh) {
  std::unique_lock<std::mutex> guard(mutex_);
  if (running_) {
    listener_ = std::move(fresh);
    return;
  }
  // A stop came in while the listener was starting and found nothing to stop.
  guard.unlock();
  fresh->stop();
}

void ServerSupervisor::start() {
  // restart_mutex_ keeps start() and graceful() from overlapping. mutex_ is released while a
  // listener starts, so a concurrent stop() is never blocked behind a slow start.
  std::lock_guard<std::mutex> restart(restart_mutex_);
  std::shared_ptr<Listener> old;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (running_) return;
    running_ = true;
    old = std::move(listener_);  // a listener left stopped by an earlier stop()
  }
  // The listener left by an earlier stop is destroyed here, outside mutex_.
  old.reset();
  std::shared_ptr<Listener> fresh;
  try {
    fresh = _create_and_start();
  } catch (...) {
    std::lock_guard<std::mutex> guard(mutex_);
    running_ = false;
    throw;
  }
  _install(std::move(fresh));
}

void ServerSupervisor::stop() {
  std::shared_ptr<Listener> current;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!running_) return;  // stopped already: a listener is stopped once
    running_ = false;
    current = listener_;
  }
  // The listener is kept: this may be one of its own request threads.
  if (current) current->stop();
}

void ServerSupervisor::graceful() {
  std::lock_guard<std::mutex> restart(restart_mutex_);
  std::shared_ptr<Listener> old;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // A graceful request while stopped, or before any listener exists, does nothing.
    if (!running_ || !listener_) return;
    old = std::move(listener_);
  }
  bus_.log("Gracefully restarting HTTP server");
  old->stop();
  old.reset();
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // If a stop() arrived while the old listener was stopping, no new listener is created.
    if (!running_) return;
  }
  _install(_create_and_start());
}

bool ServerSupervisor::running() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return running_;
}

}  // namespace quildo

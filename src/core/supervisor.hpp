// SPDX-License-Identifier: Apache-2.0
// ServerSupervisor: the bus plug-in that owns the HTTPS listener. On the bus's start it creates a
// listener from its factory and starts it (after the background tasks: priority 75); on stop it
// stops it; on graceful, while running, it stops the listener, discards it and starts a fresh one,
// which reads the certificate and key files again.
//
// Threads: all operations are safe from any thread. stop() may run on one of the listener's own
// request threads (a terminate request exits the bus), so the supervisor never destroys a listener
// in stop(); a stopped listener is destroyed on the next restart or with the supervisor.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace quildo {

class Bus;

// A server that can be started and stopped once. stop() must return without waiting for the
// calling thread when it is one of the listener's own request threads.
class Listener {
 public:
  virtual ~Listener() = default;
  // Starts serving; raises when the server cannot serve (port taken, unreadable certificate).
  virtual void start() = 0;
  virtual void stop() = 0;
};

using ListenerFactory = std::function<std::unique_ptr<Listener>()>;

class ServerSupervisor {
 public:
  static constexpr int START_PRIORITY = 75;

  ServerSupervisor(Bus& bus, ListenerFactory factory);
  // Unsubscribes and stops a running listener.
  ~ServerSupervisor();
  ServerSupervisor(const ServerSupervisor&) = delete;
  ServerSupervisor& operator=(const ServerSupervisor&) = delete;

  // Registers start (priority 75), stop and graceful on the bus.
  void subscribe();
  void unsubscribe();

  // Sets running, creates and starts a listener; a listener that fails to start is discarded and
  // the error raised again.
  void start();
  // Clears running and stops the listener.
  void stop();
  // While running with a listener: logs "Gracefully restarting HTTP server", stops and discards
  // the listener and starts a new one. Raises when the new one cannot start.
  void graceful();

  bool running() const;

 private:
  // A new listener from the factory, started; raises when it cannot start.
  std::shared_ptr<Listener> _create_and_start();
  // Keeps `fresh` as the listener, or stops it when a stop came in meanwhile.
  void _install(std::shared_ptr<Listener> fresh);

  Bus& bus_;
  ListenerFactory factory_;

  std::mutex restart_mutex_;  // serialises start() and graceful(); never held by stop()
  mutable std::mutex mutex_;  // guards running_ and listener_
  bool running_ = false;
  std::shared_ptr<Listener> listener_;
};

}  // namespace quildo

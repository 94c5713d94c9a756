// SPDX-License-Identifier: Apache-2.0
// ServiceStop: where a request to stop the service process goes (a stop signal, a console event).
// Start-up attaches the stop of the running service (the stale-session sweep, then the bus's exit)
// once the bus exists, and detaches it before the services are destroyed. A request that comes
// before the attach is kept and runs the stop at the attach, so a signal during start-up still ends
// the process cleanly; requests after the first, and after the detach, are ignored.
//
// Safe from any thread: request() may come on the signal watcher while start-up attaches; a
// detach waits for a stop under way.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quildo {

class ServiceStop {
 public:
  // Runs the stop; its argument names what asked for it ("SIGTERM").
  using Action = std::function<void(std::string_view reason)>;

  void request(std::string_view reason);
  void attach(Action action);
  void detach();

 private:
  // Runs the action once for the kept reason. Caller holds stop_mutex_.
  void _run_once();

  std::mutex stop_mutex_;  // guards action_, reason_, done_; held while the action runs
  Action action_;
  std::optional<std::string> reason_;
  bool done_ = false;
};

}  // namespace quildo

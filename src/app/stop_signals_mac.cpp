// SPDX-License-Identifier: Apache-2.0
// Stop signals on macOS: SIGTERM and SIGINT blocked in every thread and taken by the watcher with
// sigwait; the destructor wakes it with SIGUSR2, which is blocked the same way.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "app/stop_signals.hpp"
#include "const/client_const.hpp"
#include "core/log.hpp"
#include "core/thread_name.hpp"

namespace quildo {

struct StopSignals::Watcher {
  sigset_t set;
  std::jthread thread;
};

StopSignals::StopSignals(OnStop on_stop) : watcher_(std::make_unique<Watcher>()) {
  sigemptyset(&watcher_->set);
  sigaddset(&watcher_->set, SIGTERM);
  sigaddset(&watcher_->set, SIGINT);
  sigaddset(&watcher_->set, SIGUSR2);
  if (const int err = pthread_sigmask(SIG_BLOCK, &watcher_->set, nullptr); err != 0) {
    throw std::system_error(err, std::generic_category(), "pthread_sigmask");
  }
  watcher_->thread = std::jthread([watcher = watcher_.get(), on_stop = std::move(on_stop)] {
    name_this_thread("SIGNALS");
    for (;;) {
      int signo = 0;
      if (sigwait(&watcher->set, &signo) != 0) continue;
      if (signo == SIGUSR2) return;
      try {
        on_stop(signo == SIGTERM ? "SIGTERM" : "SIGINT");
      } catch (...) {
        log::exception("Stopping on a signal failed", CTX_CLIENT);
      }
    }
  });
}

StopSignals::~StopSignals() {
  pthread_kill(watcher_->thread.native_handle(), SIGUSR2);
  watcher_->thread.join();
}

}  // namespace quildo

// SPDX-License-Identifier: Apache-2.0
// Stop requests on Windows: the console's Ctrl-C, Ctrl-Break, close, log-off and shut-down events.
// The system calls the handler on a thread it creates for the event; the handler hands the event
// to the watcher thread and, for the events after which the system ends the process, waits until
// the stop has run.
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "app/stop_signals.hpp"
#include "const/client_const.hpp"
#include "core/log.hpp"
#include "core/thread_name.hpp"

namespace quildo {

struct StopSignals::Watcher {
  std::mutex events_mutex;  // guards pending, stopped, handled
  std::condition_variable events_cv;
  std::optional<DWORD> pending;
  bool stopped = false;
  unsigned handled = 0;
  std::jthread thread;
};

namespace {

// The watcher of the one StopSignals object, for the handler, which gets no context of its own.
// Set by the constructor and cleared by the destructor.
std::atomic<StopSignals::Watcher*> g_watcher{nullptr};

const char* event_name(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return "CTRL_C";
    case CTRL_BREAK_EVENT:
      return "CTRL_BREAK";
    case CTRL_CLOSE_EVENT:
      return "CTRL_CLOSE";
    case CTRL_LOGOFF_EVENT:
      return "CTRL_LOGOFF";
    default:
      return "CTRL_SHUTDOWN";
  }
}

BOOL WINAPI on_console_event(DWORD event) {
  StopSignals::Watcher* watcher = g_watcher.load();
  if (watcher == nullptr) return FALSE;
  std::unique_lock lock(watcher->events_mutex);
  const unsigned before = watcher->handled;
  watcher->pending = event;
  watcher->events_cv.notify_all();
  // After a close, log-off or shut-down event the system ends the process once this returns.
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
    watcher->events_cv.wait(lock, [&] { return watcher->handled != before || watcher->stopped; });
  }
  return TRUE;
}

}  // namespace

StopSignals::StopSignals(OnStop on_stop) : watcher_(std::make_unique<Watcher>()) {
  watcher_->thread = std::jthread([watcher = watcher_.get(), on_stop = std::move(on_stop)] {
    name_this_thread("SIGNALS");
    std::unique_lock lock(watcher->events_mutex);
    for (;;) {
      watcher->events_cv.wait(lock, [&] { return watcher->pending || watcher->stopped; });
      if (watcher->stopped) return;
      const DWORD event = *watcher->pending;
      watcher->pending.reset();
      lock.unlock();
      try {
        on_stop(event_name(event));
      } catch (...) {
        log::exception("Stopping on a console event failed", CTX_CLIENT);
      }
      lock.lock();
      ++watcher->handled;
      watcher->events_cv.notify_all();
    }
  });
  g_watcher.store(watcher_.get());
  if (!::SetConsoleCtrlHandler(on_console_event, TRUE)) {
    log::warn("Cannot watch the console's stop events: error {}", CTX_CLIENT, static_cast<long>(::GetLastError()));
  }
}

StopSignals::~StopSignals() {
  ::SetConsoleCtrlHandler(on_console_event, FALSE);
  g_watcher.store(nullptr);
  {
    std::lock_guard lock(watcher_->events_mutex);
    watcher_->stopped = true;
  }
  watcher_->events_cv.notify_all();
  watcher_->thread.join();
}

}  // namespace quildo

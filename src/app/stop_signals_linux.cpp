// SPDX-License-Identifier: Apache-2.0
// Stop signals on Linux: SIGTERM and SIGINT blocked in every thread and read from a signalfd by
// the watcher thread, which an eventfd wakes when the object is destroyed.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>

#include "app/stop_signals.hpp"
#include "const/client_const.hpp"
#include "core/log.hpp"
#include "core/thread_name.hpp"

namespace quildo {

namespace {

// errno is read only when fail runs, so a caller that makes other calls first must put the saved
// code back into errno.
[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

std::string_view signal_name(std::uint32_t signo) {
  switch (signo) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return "a stop signal";
  }
}

// Owns a descriptor.
struct Fd {
  explicit Fd(int value) : fd(value) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd;
};

}  // namespace

struct StopSignals::Watcher {
  Watcher(int signal_fd, int wake_fd) : signals(signal_fd), wake(wake_fd) {}

  void run(const OnStop& on_stop) {
    name_this_thread("SIGNALS");
    // The signalfd becomes readable when a blocked SIGTERM or SIGINT is pending, and the eventfd
    // becomes readable when the destructor writes to it.
    pollfd fds[2] = {{signals.fd, POLLIN, 0}, {wake.fd, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        log::error("Cannot wait for stop signals: {}", CTX_CLIENT, std::system_category().message(errno));
        return;
      }
      // The wake is checked before any signal is read, so a destruction ends the loop even when a
      // signal is pending too.
      if (fds[1].revents != 0) return;
      signalfd_siginfo info{};
      if (::read(signals.fd, &info, sizeof(info)) != static_cast<ssize_t>(sizeof(info))) continue;
      // An exception from on_stop is logged and the loop goes on, so a later signal still reaches
      // the callback.
      try {
        on_stop(signal_name(info.ssi_signo));
      } catch (...) {
        log::exception("Stopping on a signal failed", CTX_CLIENT);
      }
    }
  }

  Fd signals;
  Fd wake;
  // Declared last, the thread is destroyed before the descriptors it polls.
  std::jthread thread;
};

StopSignals::StopSignals(OnStop on_stop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // pthread_sigmask returns its error instead of setting errno, so the error is copied into errno
  // for fail.
  if (const int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    errno = err;
    fail("pthread_sigmask");
  }
  // The signals must be blocked first; otherwise their default action would end the process
  // instead of queueing them for the signalfd.
  const int signal_fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (signal_fd < 0) fail("signalfd");
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd < 0) {
    // The error is saved because close may overwrite errno.
    const int err = errno;
    ::close(signal_fd);
    errno = err;
    fail("eventfd");
  }
  watcher_ = std::make_unique<Watcher>(signal_fd, wake_fd);
  // The thread gets a raw pointer to the Watcher; the destructor joins the thread before watcher_
  // frees it.
  watcher_->thread = std::jthread([watcher = watcher_.get(), on_stop = std::move(on_stop)] { watcher->run(on_stop); });
}

StopSignals::~StopSignals() {
  const std::uint64_t one = 1;
  // Writing one to the eventfd makes it readable, which wakes the poll so that run returns.
  if (::write(watcher_->wake.fd, &one, sizeof(one)) < 0) {
    // An eventfd write fails only on a counter overflow, which one write cannot cause.
  }
  watcher_->thread.join();
}

}  // namespace quildo

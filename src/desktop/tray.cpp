// SPDX-License-Identifier: Apache-2.0
#include "desktop/tray.hpp"

#include "core/clock.hpp"

namespace quildo {

void StartedEvent::set() {
  {
    std::lock_guard<std::recursive_mutex> guard(started_mutex_);
    started_ = true;
  }
  // The flag is set under the lock and the notify comes after the lock is released.
  started_cv_.notify_all();
}

bool StartedEvent::wait(double seconds) {
  std::unique_lock<std::recursive_mutex> lock(started_mutex_);
  // The predicate covers both a set before waiting and a spurious wake-up; wait(0) only reports
  // the flag.
  if (!started_) clock_.wait_for(started_cv_, lock, seconds, [this] { return started_; });
  return started_;
}

}  // namespace quildo

// SPDX-License-Identifier: Apache-2.0
#include "app/service_stop.hpp"

#include <utility>

namespace quildo {

void ServiceStop::request(std::string_view reason) {
  std::lock_guard lock(stop_mutex_);
  // Only the first reason is kept: "SIGTERM" followed by "SIGINT" stops for SIGTERM.
  if (reason_ || done_) return;
  reason_ = std::string(reason);
  _run_once();
}

void ServiceStop::attach(Action action) {
  std::lock_guard lock(stop_mutex_);
  if (done_) return;
  action_ = std::move(action);
  _run_once();
}

void ServiceStop::detach() {
  std::lock_guard lock(stop_mutex_);
  action_ = nullptr;
  done_ = true;
}

void ServiceStop::_run_once() {
  // The action runs while stop_mutex_ is held, so it must not call request, attach or detach on
  // this object.
  if (!reason_ || !action_ || done_) return;
  done_ = true;
  action_(*reason_);
}

}  // namespace quildo

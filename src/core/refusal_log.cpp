// SPDX-License-Identifier: Apache-2.0
#include "core/refusal_log.hpp"

#include <algorithm>

namespace quildo {

RefusalLog::RefusalLog(const Clock& clock, double interval_seconds, std::size_t burst)
    : clock_(clock), interval_(interval_seconds), burst_(std::max<std::size_t>(burst, 1)) {}

std::optional<std::size_t> RefusalLog::admit(std::string_view kind) {
  const double now = clock_.monotonic();
  std::lock_guard lock(mutex_);
  auto it = kinds_.find(std::string(kind));
  if (it == kinds_.end()) {
    // Once MAX_KINDS kinds are held, the kind with the earliest window_start is dropped, and its
    // left-out count is lost with it.
    if (kinds_.size() >= MAX_KINDS) {
      kinds_.erase(std::min_element(kinds_.begin(), kinds_.end(), [](const auto& a, const auto& b) {
        return a.second.window_start < b.second.window_start;
      }));
    }
    // A new kind starts its window now, counts this line as written and reports 0 left out.
    kinds_.emplace(std::string(kind), Kind{now, 1, 0});
    return 0;
  }
  Kind& k = it->second;
  // Interval 60, burst 3: five calls at t=0 give 0, 0, 0, nullopt, nullopt. One more at t=59 is
  // also left out. At t=60 the window resets and the call returns 3.
  if (now - k.window_start >= interval_) {
    k.window_start = now;
    k.written = 0;
  }
  if (k.written >= burst_) {
    ++k.left_out;
    return std::nullopt;
  }
  ++k.written;
  const std::size_t left_out = k.left_out;
  k.left_out = 0;
  return left_out;
}

std::string left_out_note(std::size_t left_out) {
  return left_out == 0 ? std::string() : " (and " + std::to_string(left_out) + " more like it)";
}

}  // namespace quildo

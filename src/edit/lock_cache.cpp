#include "edit/lock_cache.hpp"

#include "const/edit_const.hpp"
#include "core/clock.hpp"

namespace quildo {

bool LockRefreshRecord::need_lock_refresh(std::uint32_t token) const {
  std::lock_guard<std::mutex> guard(last_lock_mutex_);
  const auto it = last_lock_.find(token);
  if (it == last_lock_.end()) return true;
  return clock_.monotonic() - LOCK_REFRESH_INTERVAL > it->second;
}

void LockRefreshRecord::update_lock_refresh_timestamp(std::uint32_t token) {
  std::lock_guard<std::mutex> guard(last_lock_mutex_);
  last_lock_[token] = clock_.monotonic();
}

void LockRefreshRecord::forget(std::uint32_t token) {
  std::lock_guard<std::mutex> guard(last_lock_mutex_);
  last_lock_.erase(token);
}

}  // namespace quildo

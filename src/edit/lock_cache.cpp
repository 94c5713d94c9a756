// SPDX-License-Identifier: Apache-2.0
#include "edit/lock_cache.hpp"

#include "const/client_const.hpp"
#include "const/edit_const.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"

namespace quildo {

bool LockRefreshRecord::need_lock_refresh(std::uint32_t token) const {
  std::lock_guard<std::mutex> guard(last_lock_mutex_);
  const auto it = last_lock_.find(token);
  // A token that was never locked, or was forgotten after a release, is due at once.
  if (it == last_lock_.end()) return true;
  // The lock must be strictly older than the interval. With 540 s and a lock at t=100, now−540 >
  // 100 first holds after t=640; exactly 640 is not yet due.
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

SessionLock::SessionLock(const Clock& clock, LockRefreshRecord& record, std::uint32_t token)
    : record_(record), token_(token), retry_(clock, 1.0, Retry::UNLIMITED_SLEEP, MAX_LOCK_ATTEMPTS) {}

void SessionLock::locked() {
  // Resetting the retry clears the count of failed attempts, so a success turns lock and unlock
  // back on.
  retry_.reset();
  record_.update_lock_refresh_timestamp(token_);
}

void SessionLock::released() {
  retry_.reset();
  record_.forget(token_);
}

bool SessionLock::count_failure(std::string_view action, std::string_view fs_path) {
  retry_.delay();
  log::warn("{0} failed: file {1} - attempt {2}", CTX_MONITOR, action, fs_path,
            static_cast<long long>(retry_.attempt()));
  // While the retry still converts to true, attempts remain and the caller keeps trying. Only a
  // spent count reaches the disabling warning and returns true.
  if (retry_) return false;
  log::warn("Disabling lock/unlock policies after {0} failed attempts", CTX_MONITOR,
            static_cast<long long>(MAX_LOCK_ATTEMPTS));
  return true;
}

}  // namespace quildo

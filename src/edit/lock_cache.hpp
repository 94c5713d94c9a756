// The lock-refresh record: when each edit session's cloud lock last succeeded, so that a held lock
// is renewed LOCK_REFRESH_INTERVAL (540 s) after the last success, 120 s before the 660-second lock
// lapses. Kept on the monotonic clock, so a wall clock set back or forward neither delays nor hurries
// a renewal. Never persisted: after a restart every open, locked edit session is due at once. A
// released lock is forgotten, so that a file opened again is locked in its next pass.
//
// One record per process, built at start-up and handed to every edit session. Safe from any thread
// (the sweep and the monitor may share it); the clock must outlive it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

namespace quildo {

class Clock;

class LockRefreshRecord {
 public:
  explicit LockRefreshRecord(const Clock& clock) : clock_(clock) {}
  LockRefreshRecord(const LockRefreshRecord&) = delete;
  LockRefreshRecord& operator=(const LockRefreshRecord&) = delete;

  // True when the token holds no lock recorded here or its last lock is more than
  // LOCK_REFRESH_INTERVAL seconds old.
  bool need_lock_refresh(std::uint32_t token) const;
  // Records a successful lock of the token now.
  void update_lock_refresh_timestamp(std::uint32_t token);
  // The token's lock was released: its next lock is due at once.
  void forget(std::uint32_t token);

 private:
  const Clock& clock_;
  mutable std::mutex last_lock_mutex_;
  std::map<std::uint32_t, double> last_lock_;  // token -> monotonic time of the last lock; guarded above
};

}  // namespace quildo

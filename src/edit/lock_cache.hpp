// SPDX-License-Identifier: Apache-2.0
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
#include <string_view>

#include "http_client/retry.hpp"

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

// The lock side of one edit session: when its held lock falls due for renewal (the process's
// lock-refresh record), and whether lock and unlock may still be tried. MAX_LOCK_ATTEMPTS failed
// attempts in a row switch both off until one of them succeeds. Every success goes through locked()
// or released(), so the record and the attempts never disagree with the lock the cloud holds.
// Monitor thread only, like the edit session that owns it.
class SessionLock {
 public:
  SessionLock(const Clock& clock, LockRefreshRecord& record, std::uint32_t token);

  // Lock and unlock may be tried (attempts are left).
  bool enabled() const { return static_cast<bool>(retry_); }
  // Failed attempts since the last success.
  std::int64_t attempt() const { return retry_.attempt(); }
  // No lock of this session is recorded, or its last one is LOCK_REFRESH_INTERVAL old.
  bool renewal_due() const { return record_.need_lock_refresh(token_); }

  // A lock succeeded now: the renewal is due LOCK_REFRESH_INTERVAL later.
  void locked();
  // An unlock succeeded: a file opened again is locked in its next pass.
  void released();
  // Counts one failed `action` ("Lock", "Unlock") of `fs_path` with its log line. True once the
  // attempts are spent (logged once, as lock and unlock are switched off).
  bool count_failure(std::string_view action, std::string_view fs_path);

 private:
  LockRefreshRecord& record_;
  std::uint32_t token_;
  Retry retry_;
};

}  // namespace quildo

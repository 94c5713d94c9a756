// Lock-refresh cache: when each edit session's cloud lock last succeeded, so that a held lock is
// renewed LOCK_REFRESH_INTERVAL (540 s) after the last success, 120 s before the 660-second lock
// lapses. One process-wide map, never persisted: after a restart every open, locked edit session
// is due at once. Entries are never removed. Safe from any thread (one mutex inside).
#pragma once

#include <cstdint>

namespace quildo {

class Clock;

// True when the token was never locked in this process or its last lock is more than
// LOCK_REFRESH_INTERVAL seconds old.
bool need_lock_refresh(std::uint32_t token, const Clock& clock);
// Records a successful lock of the token now.
void update_lock_refresh_timestamp(std::uint32_t token, const Clock& clock);
// Tests: forgets every entry, as a restart of the process does.
void reset_lock_refresh_cache_for_tests();

}  // namespace quildo

#include "edit/lock_cache.hpp"

#include <map>
#include <mutex>

#include "const/edit_const.hpp"
#include "core/clock.hpp"

namespace quildo {
namespace {

std::mutex lock_cache_mutex;
std::map<std::uint32_t, double> lock_cache;  // token -> wall-clock time of the last lock; guarded above

}  // namespace

bool need_lock_refresh(std::uint32_t token, const Clock& clock) {
  std::lock_guard<std::mutex> guard(lock_cache_mutex);
  const auto it = lock_cache.find(token);
  if (it == lock_cache.end()) return true;
  return clock.time() - LOCK_REFRESH_INTERVAL > it->second;
}

void update_lock_refresh_timestamp(std::uint32_t token, const Clock& clock) {
  std::lock_guard<std::mutex> guard(lock_cache_mutex);
  lock_cache[token] = clock.time();
}

void reset_lock_refresh_cache_for_tests() {
  std::lock_guard<std::mutex> guard(lock_cache_mutex);
  lock_cache.clear();
}

}  // namespace quildo

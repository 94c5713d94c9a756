// SPDX-License-Identifier: Apache-2.0
#include "core/thread_guard.hpp"

#include <string>

#include "const/client_const.hpp"
#include "core/log.hpp"

namespace quildo {

void guard_thread_body(std::string_view name, const std::function<void()>& body, const std::function<bool()>& again) {
  for (;;) {
    try {
      body();
      return;
    } catch (...) {
      try {
        log::exception("Thread {0} failed", CTX_UTIL, std::string(name));
      } catch (...) {
        // Logging itself failed (out of memory, a full disk): nothing is left to tell.
      }
      bool repeat = false;
      try {
        repeat = again && again();
      } catch (...) {
        repeat = false;
      }
      if (!repeat) return;
    }
  }
}

}  // namespace quildo

// SPDX-License-Identifier: Apache-2.0
// The outermost frame of a thread's body. An exception that leaves a thread's function ends the
// whole process (std::terminate), so every thread we start runs its body through guard_thread_body:
// what escapes is logged with its trace, and the thread either runs its body again or ends, as its
// owner decides. The process never ends for it. Safe from any thread.
#pragma once

#include <functional>
#include <string_view>

namespace quildo {

// Runs `body` on the calling thread until it returns normally. When an exception escapes it, logs
// "Thread {name} failed" with the trace and asks `again`: true runs `body` once more (`again` may
// wait first, so that a body failing at once does not spin), false returns. An exception that
// escapes `again` counts as false. Without `again` the thread ends after the first failure.
void guard_thread_body(std::string_view name, const std::function<void()>& body,
                       const std::function<bool()>& again = {});

}  // namespace quildo

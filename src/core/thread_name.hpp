// SPDX-License-Identifier: Apache-2.0
// Thread names, as debuggers, `ps -L`, /proc/<pid>/task/<tid>/comm and crash reports show them.
// Names longer than 15 bytes are cut there (the Linux limit), so the first 15 bytes of every name
// should tell it apart. Safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <thread>

namespace quildo {

// The system's limit on a thread name's length, in bytes, without the terminating NUL.
inline constexpr std::size_t THREAD_NAME_MAX = 15;

// Names the calling thread. A failure (a system without thread names) is ignored.
void name_this_thread(std::string_view name);

// Names `thread` from another thread, so that the name is in place once the call returns. On macOS,
// where a thread can name only itself, this does nothing: such a thread also calls
// name_this_thread.
void name_thread(std::thread::native_handle_type thread, std::string_view name);

// The calling thread's name as the system keeps it; "" when it has none or cannot tell.
std::string current_thread_name();

}  // namespace quildo

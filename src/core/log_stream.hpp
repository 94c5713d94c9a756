// SPDX-License-Identifier: Apache-2.0
// What logging needs of the system: the line ending, local time, and moving the standard-error stream into a pipe
// whose other end the log reads. One implementation per system (log_stream_posix.cpp,
// log_stream_win.cpp).
#pragma once

#include <ctime>
#include <optional>
#include <string_view>

namespace quildo::log {

// The end of a line in the log files: CR LF on Windows, LF elsewhere.
extern const std::string_view LINE_END;

// The broken-down local time of `t`.
std::tm local_time(std::time_t t);

// Descriptor 2 after redirect_stderr(): `read_fd` is the pipe's reading end (kept out of child
// processes); `original_fd` a duplicate of the stream the process started with, -1 when none
// could be made.
struct StderrRedirect {
  int read_fd;
  int original_fd;
};

// Points descriptor 2 at the writing end of a new pipe. Nullopt, with descriptor 2 as it was, when
// the pipe cannot be made or installed.
std::optional<StderrRedirect> redirect_stderr();

}  // namespace quildo::log

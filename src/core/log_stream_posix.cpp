// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <unistd.h>

#include "core/log_stream.hpp"

namespace quildo::log {

const std::string_view LINE_END = "\n";

std::tm local_time(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

std::optional<StderrRedirect> redirect_stderr() {
  // A close-on-exec duplicate at descriptor 3 or above keeps the original stream out of children;
  // on failure -1 is passed on as original_fd.
  const int original = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    if (original >= 0) ::close(original);
    return std::nullopt;
  }
  if (::dup2(fds[1], STDERR_FILENO) < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    if (original >= 0) ::close(original);
    return std::nullopt;
  }
  ::close(fds[1]);
  return StderrRedirect{fds[0], original};
}

}  // namespace quildo::log

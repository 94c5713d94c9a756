// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <io.h>

#include "core/log_stream.hpp"

namespace quildo::log {

const std::string_view LINE_END = "\r\n";

std::tm local_time(std::time_t t) {
  std::tm tm{};
  ::localtime_s(&tm, &t);
  return tm;
}

std::optional<StderrRedirect> redirect_stderr() {
  // The C runtime's _dup2 onto descriptor 2 also makes the pipe the process's standard-error
  // handle, so writes through the Windows handle are captured as well. Binary mode keeps the
  // bytes as written; _O_NOINHERIT keeps both ends out of child processes.
  const int original = ::_dup(2);
  int fds[2];
  if (::_pipe(fds, 64 * 1024, _O_BINARY | _O_NOINHERIT) != 0) {
    if (original >= 0) ::_close(original);
    return std::nullopt;
  }
  if (::_dup2(fds[1], 2) != 0) {
    ::_close(fds[0]);
    ::_close(fds[1]);
    if (original >= 0) ::_close(original);
    return std::nullopt;
  }
  ::_close(fds[1]);
  return StderrRedirect{fds[0], original};
}

}  // namespace quildo::log

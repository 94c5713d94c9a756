// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdint>

#include "web/socket_platform.hpp"

namespace quildo {

// Only FD_CLOEXEC is added to the flags just read; if reading them fails, nothing changes.
void keep_socket_from_children(std::uintptr_t socket) {
  const int fd = static_cast<int>(socket);
  const int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::size_t descriptor_limit() {
  rlimit limit{};
  // A failed query also counts as no limit.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<std::size_t>(limit.rlim_cur);
}

bool peer_has_closed(std::uintptr_t socket) {
  // A zero time-out samples the present state without waiting; POLLHUP and POLLERR come back even
  // when not asked for.
  pollfd p{static_cast<int>(socket), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace quildo

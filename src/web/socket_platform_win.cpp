// SPDX-License-Identifier: Apache-2.0
#include <windows.h>

#include <cstdint>

#include "web/socket_platform.hpp"

namespace quildo {

void keep_socket_from_children(std::uintptr_t socket) {
  SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

// Windows sets no per-process limit on sockets that matters here.
std::size_t descriptor_limit() { return SIZE_MAX; }

// Winsock reports a peer's shutdown only through a read; the handshake then fails on its own.
bool peer_has_closed(std::uintptr_t) { return false; }

// Windows has no SIGPIPE: a write to a closed socket fails with an error.
void ignore_broken_pipes() {}

}  // namespace quildo

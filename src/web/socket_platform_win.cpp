#include <windows.h>

#include <cstdint>

#include "web/socket_platform.hpp"

namespace quildo {

void keep_socket_from_children(std::uintptr_t socket) {
  SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

// Windows sets no per-process limit on sockets that matters here.
std::size_t descriptor_limit() { return SIZE_MAX; }

// Windows has no SIGPIPE: a write to a closed socket fails with an error.
void ignore_broken_pipes() {}

}  // namespace quildo

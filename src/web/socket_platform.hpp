// SPDX-License-Identifier: Apache-2.0
// Socket settings of the local server that differ by platform: socket_platform_posix.cpp and
// socket_platform_win.cpp. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quildo {

// Programs that Quildo starts (the editors of downloaded files) must not inherit `socket`, a
// native socket handle. A failure leaves the socket as it is.
void keep_socket_from_children(std::uintptr_t socket);

// How many descriptors the process may hold open at once; SIZE_MAX when the system sets no limit.
std::size_t descriptor_limit();

// Whether the peer of a connected `socket` has shut down its side (what it sent before may still
// wait unread). False when the platform cannot tell.
bool peer_has_closed(std::uintptr_t socket);

// A peer that hangs up while an answer is written must not end the process.
void ignore_broken_pipes();

}  // namespace quildo

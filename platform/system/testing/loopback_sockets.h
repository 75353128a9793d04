#pragma once

// Loopback sockets for tests of the kernel flow source's parts.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "platform/foundation/unique_fd.h"
#include "platform/system/flow_tuple.h"

namespace platform::testing {

// The loopback address of `family` with `port`.
sockaddr_storage loopbackAddress(int family, std::uint16_t port);
socklen_t addressLength(int family);

// A socket of `family` and `type` (SOCK_STREAM, SOCK_DGRAM), bound to the loopback at an
// ephemeral port; a stream socket also listens. Aborts the test program on failure.
UniqueFd boundLoopbackSocket(int family, int type);
// The port a socket is bound to.
std::uint16_t localPort(int fd);

// The flow of a socket as its packets show it: its own end local, its peer (or `remote` for an
// unconnected socket) remote.
FlowTuple flowOf(int fd, std::uint8_t protocol);
FlowTuple flowOf(int fd, std::uint8_t protocol, const sockaddr_storage& remote);

// The kernel's cookie of a socket (SO_COOKIE) and its inode.
std::uint64_t socketCookie(int fd);
std::uint64_t socketInode(int fd);

}  // namespace platform::testing

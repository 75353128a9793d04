/*
 * Builds and inspects loopback sockets for tests. Addresses are made in a sockaddr_storage, and
 * copyEnd reads them back into the fixed 16-byte address and host-order port of a FlowTuple. Every
 * system call that fails prints errno's message through perror and then aborts, so callers never
 * get an error value to check.
 */
#include "platform/system/testing/loopback_sockets.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform::testing {
namespace {

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::abort();
}

// An IPv4 address fills the first 4 bytes of `to` and leaves the other 12 as they were. An IPv6
// address fills all 16. Any family other than AF_INET is read as IPv6. The port comes back in host
// order: network bytes 0x1F 0x90 give 8080.
void copyEnd(const sockaddr_storage& address, std::array<std::uint8_t, 16>& to, std::uint16_t& port) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    std::memcpy(to.data(), &v4.sin_addr, 4);
    port = ntohs(v4.sin_port);
  } else {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::memcpy(to.data(), &v6.sin6_addr, 16);
    port = ntohs(v6.sin6_port);
  }
}

}  // namespace

// Any family other than AF_INET gives IPv6's ::1. The zeroed storage leaves the other fields, such
// as scope and flow info, at zero.
sockaddr_storage loopbackAddress(int family, std::uint16_t port) {
  sockaddr_storage address{};
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4.sin_port = htons(port);
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    v6.sin6_port = htons(port);
  }
  return address;
}

socklen_t addressLength(int family) {
  return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

UniqueFd boundLoopbackSocket(int family, int type) {
  UniqueFd fd(::socket(family, type | SOCK_CLOEXEC, 0));
  // Port 0 lets the kernel pick an ephemeral port at bind; localPort reads it back.
  const auto address = loopbackAddress(family, 0);
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), addressLength(family)) != 0) {
    fail("bind");
  }
  // Only stream sockets listen, with a backlog of 64. A datagram socket is ready once it is bound.
  if (type == SOCK_STREAM && ::listen(fd.get(), 64) != 0) fail("listen");
  return fd;
}

std::uint16_t localPort(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) fail("getsockname");
  std::array<std::uint8_t, 16> ignored{};
  std::uint16_t port = 0;
  // copyEnd also fills an address; only the port is kept.
  copyEnd(address, ignored, port);
  return port;
}

// `remote` is used as given, which suits an unconnected socket that has no peer name. The flow's
// family comes from the local end.
FlowTuple flowOf(int fd, std::uint8_t protocol, const sockaddr_storage& remote) {
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) fail("getsockname");
  FlowTuple flow;
  flow.family = local.ss_family;
  flow.protocol = protocol;
  copyEnd(local, flow.localAddress, flow.localPort);
  copyEnd(remote, flow.remoteAddress, flow.remotePort);
  return flow;
}

FlowTuple flowOf(int fd, std::uint8_t protocol) {
  sockaddr_storage remote{};
  socklen_t size = sizeof remote;
  // A socket that is not connected makes this abort, so such sockets need the overload that takes
  // `remote`.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &size) != 0) fail("getpeername");
  return flowOf(fd, protocol, remote);
}

std::uint64_t socketCookie(int fd) {
  std::uint64_t cookie = 0;
  socklen_t size = sizeof cookie;
  // SO_COOKIE gives a 64-bit number that the kernel assigns to each socket.
  if (::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &size) != 0) fail("SO_COOKIE");
  return cookie;
}

std::uint64_t socketInode(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) fail("fstat");
  return status.st_ino;
}

}  // namespace platform::testing

// What the netstat stand-in knows: Linux's socket tables (/proc/net/tcp, tcp6, udp, udp6) read
// from their text, and those sockets written out in the layout of macOS's `netstat -anvl`.
// Pure functions; gathering the files and the owners is main's job.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::tools {

enum class Transport { tcp, udp };
enum class Family { inet4, inet6 };

struct ProcSocket {
  Family family = Family::inet4;
  std::array<std::uint8_t, 16> localAddress{};  // network byte order; 4 bytes used for IPv4
  std::uint16_t localPort = 0;
  std::array<std::uint8_t, 16> remoteAddress{};
  std::uint16_t remotePort = 0;
  unsigned state = 0;  // the kernel's TCP state number; 7 (closed) for an unconnected UDP socket
  std::uint32_t sendQueue = 0;
  std::uint32_t receiveQueue = 0;
  std::uint64_t inode = 0;  // 0 when no file refers to the socket any more (TIME_WAIT)
};

// The rows of one /proc/net socket table after its header line; nothing when a row is malformed
// (the stand-in then fails rather than print a partial table).
std::optional<std::vector<ProcSocket>> parseProcNetTable(std::string_view text, Family family);

// The inode of a descriptor link text such as "socket:[12345]"; nothing for any other link.
std::optional<std::uint64_t> socketInode(std::string_view linkText);

struct SocketOwner {
  std::uint32_t pid = 0;
  std::string name;  // the process's command name
};

// `netstat -anvl -p tcp|udp` output: a banner, the verbose header and one row per socket, in the
// order given. A socket whose owner is not known (no process holds it any more, or the process
// could not be read) is shown as "?:0": process ID 0 names no process.
std::string formatNetstat(Transport transport, const std::vector<ProcSocket>& sockets,
                          const std::map<std::uint64_t, SocketOwner>& ownersByInode);

}  // namespace velk::tools

/*
 * Turns the text of Linux's /proc/net socket tables into ProcSocket rows and writes those rows out
 * in the layout of macOS `netstat -anvl`. parseProcNetTable cuts each line into fields with
 * splitFields, requires a header first, and decodes endpoints, state, queue lengths and inode
 * through readEndpoint and readNumber; one malformed row rejects the whole table. formatNetstat
 * renders each socket with endpointText and tcpStateName, looks its inode up in the owner map, and
 * lines up columns with padded. socketInode decodes a descriptor link so that main can build that
 * owner map. Nothing here reads files.
 */
#include "tools/velk-netstat/proc_net_table.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

namespace velk::tools {
namespace {

// Fields are runs of characters other than space and tab, so "   0: 0100007F:0277" gives "0:" and
// "0100007F:0277"; runs of separators, leading or trailing, add no empty field.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    std::size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    if (end > at) fields.push_back(line.substr(at, end - at));
    at = end;
  }
  return fields;
}

// Accepts only when all of `text` is one number in `base`: empty text, a value too large for T, or
// a stray character (such as the 'G' in "02G7") gives nothing.
template <typename T>
std::optional<T> readNumber(std::string_view text, int base) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "0100007F:0277": the address as the kernel prints it (each 32-bit word of the network-order
// address as a number of this machine's byte order) and the port as a number.
bool readEndpoint(std::string_view text, Family family, std::array<std::uint8_t, 16>& address,
                  std::uint16_t& port) {
  // IPv4 takes one 8-digit word and IPv6 four, and the port is always 4 digits, so "0100007F:0277"
  // needs its colon at 8 and a length of 13.
  const std::size_t words = family == Family::inet4 ? 1 : 4;
  const auto colon = text.find(':');
  if (colon != words * 8 || text.size() != colon + 5) return false;
  for (std::size_t i = 0; i < words; ++i) {
    const auto word = readNumber<std::uint32_t>(text.substr(i * 8, 8), 16);
    if (!word) return false;
    std::memcpy(address.data() + i * 4, &*word, 4);
  }
  // The port is a plain number: "0277" is 631.
  const auto number = readNumber<std::uint16_t>(text.substr(colon + 1), 16);
  if (!number) return false;
  port = *number;
  return true;
}

// Only the bytes the family uses are checked, so the unused last 12 bytes of an IPv4 address never
// matter.
bool isZero(const ProcSocket& socket, const std::array<std::uint8_t, 16>& address) {
  const std::size_t size = socket.family == Family::inet4 ? 4 : 16;
  for (std::size_t i = 0; i < size; ++i) {
    if (address[i] != 0) return false;
  }
  return true;
}

// macOS writes an endpoint as "host.port", "*" for the wildcard host or port.
std::string endpointText(const ProcSocket& socket, const std::array<std::uint8_t, 16>& address,
                         std::uint16_t port) {
  std::string host = "*";
  if (!isZero(socket, address)) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(socket.family == Family::inet4 ? AF_INET : AF_INET6, address.data(), text,
                sizeof text);
    host = text;
  }
  return host + "." + (port == 0 ? std::string("*") : std::to_string(port));
}

// The kernel's TCP state numbers and macOS's names for them.
std::string_view tcpStateName(unsigned state) {
  // Indexed by the kernel's state number: 1 is ESTABLISHED, 6 TIME_WAIT, 10 (hex 0A) LISTEN; 7 and
  // any number past the end come out as CLOSED.
  static constexpr std::string_view kNames[] = {
      "CLOSED",     "ESTABLISHED", "SYN_SENT",   "SYN_RCVD", "FIN_WAIT_1", "FIN_WAIT_2",
      "TIME_WAIT",  "CLOSED",      "CLOSE_WAIT", "LAST_ACK", "LISTEN",     "CLOSING"};
  return state < std::size(kNames) ? kNames[state] : "CLOSED";
}

// Never shortens: longer text pushes the later columns right.
std::string padded(std::string_view text, std::size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

}  // namespace

std::optional<std::vector<ProcSocket>> parseProcNetTable(std::string_view text, Family family) {
  std::vector<ProcSocket> sockets;
  bool header = true;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    // A last line without a newline is still read.
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    const auto fields = splitFields(line);
    if (fields.empty()) continue;
    if (header) {  // "sl local_address rem_address st ..."
      // The first non-blank line must start with "sl", or the text is not taken for a table.
      if (fields[0] != "sl") return std::nullopt;
      header = false;
      continue;
    }
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    if (fields.size() < 10) return std::nullopt;
    ProcSocket socket;
    socket.family = family;
    // The state is hexadecimal, so "0A" is 10; the inode in field 9 is decimal.
    const auto state = readNumber<unsigned>(fields[3], 16);
    const auto queues = fields[4].find(':');
    const auto inode = readNumber<std::uint64_t>(fields[9], 10);
    if (!readEndpoint(fields[1], family, socket.localAddress, socket.localPort) ||
        !readEndpoint(fields[2], family, socket.remoteAddress, socket.remotePort) || !state ||
        queues == std::string_view::npos || !inode) {
      return std::nullopt;
    }
    // "00000010:00000003" gives a send queue of 16 and a receive queue of 3.
    const auto send = readNumber<std::uint32_t>(fields[4].substr(0, queues), 16);
    const auto receive = readNumber<std::uint32_t>(fields[4].substr(queues + 1), 16);
    if (!send || !receive) return std::nullopt;
    socket.state = *state;
    socket.sendQueue = *send;
    socket.receiveQueue = *receive;
    socket.inode = *inode;
    sockets.push_back(socket);
  }
  // Text with no header (empty text included) gives nothing, while a header alone gives an empty
  // vector.
  if (header) return std::nullopt;
  return sockets;
}

std::optional<std::uint64_t> socketInode(std::string_view linkText) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!linkText.starts_with(kPrefix) || !linkText.ends_with("]")) return std::nullopt;
  // "socket:[12345]" gives 12345; "socket:[]" leaves empty text, which readNumber refuses.
  return readNumber<std::uint64_t>(
      linkText.substr(kPrefix.size(), linkText.size() - kPrefix.size() - 1), 10);
}

std::string formatNetstat(Transport transport, const std::vector<ProcSocket>& sockets,
                          const std::map<std::uint64_t, SocketOwner>& ownersByInode) {
  const bool tcp = transport == Transport::tcp;
  std::string out = "Active Internet connections (including servers)\n";
  out += "Proto Recv-Q Send-Q  " + padded("Local Address", 23) + padded("Foreign Address", 23) +
         (tcp ? padded("(state)", 12) : std::string()) +
         "rxbytes      txbytes  rhiwat  shiwat    process:pid    state    options           gencnt"
         "    flags   flags1 usscnt rtncnt fltrs\n";
  const SocketOwner unknown{0, "?"};
  for (const ProcSocket& socket : sockets) {
    // Inode 0 is never looked up, so a socket no file refers to always shows as "?:0".
    const auto found = socket.inode == 0 ? ownersByInode.end() : ownersByInode.find(socket.inode);
    const SocketOwner& owner = found == ownersByInode.end() ? unknown : found->second;
    std::string protocol = tcp ? "tcp" : "udp";
    protocol += socket.family == Family::inet4 ? "4" : "6";
    // The queue numbers are not padded: receive 0 and send 16 give "tcp4  0 16  ".
    std::string row = padded(protocol, 6) + std::to_string(socket.receiveQueue) + " " +
                      std::to_string(socket.sendQueue) + "  " +
                      padded(endpointText(socket, socket.localAddress, socket.localPort), 22) +
                      " " +
                      padded(endpointText(socket, socket.remoteAddress, socket.remotePort), 22) +
                      " ";
    if (tcp) row += padded(tcpStateName(socket.state), 11) + " ";
    // The remaining columns are the same fixed text in every row.
    row += "0            0  131072  131072   " + owner.name + ":" + std::to_string(owner.pid) +
           "  00000 00000000 0000000000000000 00000000 00000000      0      0 000000\n";
    out += row;
  }
  return out;
}

}  // namespace velk::tools

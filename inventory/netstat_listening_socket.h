// The listening sockets that `netstat -anvl -p tcp|udp` prints, read from its output text.
// Pure functions: no state, no logging; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::inventory {

struct NetstatListeningSocket {
  enum class Transport { tcp, udp };

  Transport transport = Transport::tcp;
  // Numeric IPv4 or IPv6 literal without zone; "0.0.0.0" or "::" for the wildcard address.
  std::string localAddress;
  std::uint32_t localPort = 0;  // 1 to 65535
  std::uint32_t processID = 0;

  friend bool operator==(const NetstatListeningSocket&, const NetstatListeningSocket&) = default;
};

// A local-address field cut into host and port. No port for "*" and for 0.
struct HostAndPort {
  std::string host;
  std::optional<std::uint32_t> port;

  friend bool operator==(const HostAndPort&, const HostAndPort&) = default;
};

// The listeners of one netstat run in row order, or nothing when the output is unparsable: no
// header, no "process:pid" column, or a listener row whose fields, process ID or local address
// are malformed. Rows of no interest (other protocols and states, connected UDP sockets,
// wildcard or zero ports) are skipped.
std::optional<std::vector<NetstatListeningSocket>> parseNetstatListeners(std::string_view output);

// Cuts "host.port" at its last "."; a "*" host becomes the wildcard address of the protocol
// ("0.0.0.0" for a protocol ending in "4", else "::"). Nothing when the field is malformed.
std::optional<HostAndPort> splitAddressAndPort(std::string_view address,
                                               std::string_view protocol);

// The host trimmed of blanks and of any "%zone", when it is then a numeric IPv4 or IPv6
// address; returned as written, not re-formatted. Nothing otherwise.
std::optional<std::string> normalizedHost(std::string_view host);

}  // namespace velk::inventory

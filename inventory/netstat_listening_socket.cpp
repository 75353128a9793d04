#include "inventory/netstat_listening_socket.h"

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <utility>

#include "inventory/decimal_text.h"
#include "inventory/output_lines.h"
#include "inventory/trimmed_non_empty.h"
#include "platform/system/inet_pton.h"

namespace velk::inventory {
namespace {

using Transport = NetstatListeningSocket::Transport;

// What a row of each protocol must show to be a listener, and where its process text starts
// (fields counted from 1).
struct ProtocolRule {
  std::string_view protocol;
  Transport transport;
  std::size_t listenField;
  std::string_view listenValue;
  std::size_t processField;
};

constexpr std::array<ProtocolRule, 6> kProtocols = {{
    {"tcp4", Transport::tcp, 6, "LISTEN", 11},
    {"tcp6", Transport::tcp, 6, "LISTEN", 11},
    {"tcp46", Transport::tcp, 6, "LISTEN", 11},
    {"udp4", Transport::udp, 5, "*.*", 10},
    {"udp6", Transport::udp, 5, "*.*", 10},
    {"udp46", Transport::udp, 5, "*.*", 10},
}};

constexpr std::size_t kMinimumRowFields = 6;
constexpr std::uint32_t kHighestPort = 65535;

const ProtocolRule* findProtocol(std::string_view field) {
  for (const ProtocolRule& rule : kProtocols) {
    if (rule.protocol == field) return &rule;
  }
  return nullptr;
}

// The ID after the last ":" of the process text, which is fields [first, last] joined by single
// spaces. A ":" in an earlier field leaves a space in the ID text, which never reads as a number.
std::optional<std::uint32_t> processIDOf(const std::vector<std::string_view>& fields,
                                         std::size_t first, std::size_t last) {
  for (std::size_t i = last + 1; i-- > first;) {
    const std::size_t colon = fields[i].rfind(':');
    if (colon == std::string_view::npos) continue;
    if (i != last) return std::nullopt;
    return readUnsigned32(fields[i].substr(colon + 1));  // empty ID text does not read
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> normalizedHost(std::string_view host) {
  const std::string_view trimmed = trimmingBlanks(host);
  // The first non-empty piece between "%" signs: "fe80::1%en0" keeps "fe80::1".
  std::string_view kept;
  std::size_t start = 0;
  while (start < trimmed.size()) {
    const std::size_t percent = trimmed.find('%', start);
    const std::size_t end = percent == std::string_view::npos ? trimmed.size() : percent;
    if (end > start) {
      kept = trimmed.substr(start, end - start);
      break;
    }
    start = end + 1;
  }
  if (platform::inet_pton(AF_INET, kept, nullptr) == 1 ||
      platform::inet_pton(AF_INET6, kept, nullptr) == 1) {
    return std::string(kept);
  }
  return std::nullopt;
}

std::optional<HostAndPort> splitAddressAndPort(std::string_view address,
                                               std::string_view protocol) {
  const std::size_t dot = address.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view hostPart = address.substr(0, dot);
  const std::string_view portPart = address.substr(dot + 1);

  HostAndPort result;
  if (hostPart == "*") {
    result.host = protocol.ends_with('4') ? "0.0.0.0" : "::";
  } else {
    std::optional<std::string> host = normalizedHost(hostPart);
    if (!host) return std::nullopt;
    result.host = std::move(*host);
  }
  if (portPart == "*") return result;
  const std::optional<std::uint32_t> port = readUnsigned32(portPart);
  if (!port || *port > kHighestPort) return std::nullopt;
  if (*port != 0) result.port = *port;
  return result;
}

std::optional<std::vector<NetstatListeningSocket>> parseNetstatListeners(std::string_view output) {
  const std::vector<std::string_view> lines = outputLines(output);
  std::size_t headerIndex = 0;
  while (headerIndex < lines.size() && !lines[headerIndex].starts_with("Proto ")) ++headerIndex;
  if (headerIndex == lines.size()) return std::nullopt;

  std::vector<std::string_view> fields;
  splitAtSpaces(lines[headerIndex], fields);
  std::size_t processColumn = 0;  // counted from 1
  while (processColumn < fields.size() && fields[processColumn] != "process:pid") ++processColumn;
  if (processColumn == fields.size()) return std::nullopt;
  const std::size_t trailingColumns = fields.size() - (processColumn + 1);

  std::vector<NetstatListeningSocket> listeners;
  for (std::size_t l = headerIndex + 1; l < lines.size(); ++l) {
    // Most rows are of no interest: their first fields settle that.
    splitAtSpaces(lines[l], fields, kMinimumRowFields);
    if (fields.empty()) continue;
    const ProtocolRule* rule = findProtocol(fields[0]);
    if (rule == nullptr) continue;
    if (fields.size() < kMinimumRowFields) return std::nullopt;
    if (fields[rule->listenField - 1] != rule->listenValue) continue;
    splitAtSpaces(lines[l], fields);

    // The process text runs from its first field to the last field before the trailing columns;
    // a name with spaces spreads over several fields.
    if (fields.size() < trailingColumns + rule->processField) return std::nullopt;
    const std::size_t lastProcessField = fields.size() - trailingColumns - 1;  // from 0
    const std::optional<std::uint32_t> processID =
        processIDOf(fields, rule->processField - 1, lastProcessField);
    if (!processID) return std::nullopt;

    std::optional<HostAndPort> local = splitAddressAndPort(fields[3], fields[0]);
    if (!local) return std::nullopt;
    if (!local->port) continue;
    listeners.push_back({rule->transport, std::move(local->host), *local->port, *processID});
  }
  return listeners;
}

}  // namespace velk::inventory

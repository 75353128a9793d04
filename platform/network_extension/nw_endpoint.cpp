/*
 * Builds and reads immutable endpoint values. nw_endpoint_create_host checks the decimal port and
 * turns the host bytes into valid UTF-8. If the host parses as an IPv4 or IPv6 literal, it stores
 * the canonical address text as an address endpoint; otherwise it stores the host name as a host
 * endpoint. Bonjour and URL endpoints keep their text with port 0. Each reader checks the
 * endpoint's type first, so a null endpoint or one of another kind gives nothing or 0, never
 * another kind's text.
 */
#include "platform/network_extension/nw_endpoint.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>

#include "platform/foundation/unicode_text.h"

namespace platform {
namespace {

// Accepts one to five ASCII digits only, so signs, spaces and service names all fail. Five digits
// cap the value at 99999, so the sum cannot overflow before the 65535 check. Leading zeros pass:
// "080" gives 80.
std::optional<std::uint16_t> decimalPort(const std::string& text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The address literal in its canonical text form, or nothing when `host` is not one.
std::optional<std::string> addressText(const std::string& host) {
  // Sixteen bytes hold either family; for IPv4, inet_pton fills only the first four.
  std::array<unsigned char, 16> address{};
  if (::inet_pton(AF_INET, host.c_str(), address.data()) == 1) {
    // What inet_ntop writes, without the formatted printing it uses (every new flow comes here).
    std::string text;
    for (int i = 0; i < 4; ++i) {
      if (i > 0) text.push_back('.');
      char digits[3];
      const auto end = std::to_chars(digits, digits + sizeof digits, address[i]).ptr;
      text.append(digits, end);
    }
    return text;
  }
  std::array<char, INET6_ADDRSTRLEN> text{};
  // IPv4 is tried first, and text that is neither family becomes a host name. inet_ntop gives the
  // compressed lowercase form, e.g. "2001:DB8:0:0::1" becomes "2001:db8::1".
  if (::inet_pton(AF_INET6, host.c_str(), address.data()) == 1 &&
      ::inet_ntop(AF_INET6, address.data(), text.data(), text.size()) != nullptr) {
    return std::string(text.data());
  }
  return std::nullopt;
}

// Only host and address endpoints carry a port; a null endpoint has type invalid and so no port.
bool hasPort(const nw_endpoint_t& endpoint) {
  const nw_endpoint_type_t type = nw_endpoint_get_type(endpoint);
  return type == nw_endpoint_type_host || type == nw_endpoint_type_address;
}

std::optional<std::string> textOf(const nw_endpoint_t& endpoint, nw_endpoint_type_t type) {
  if (nw_endpoint_get_type(endpoint) != type) return std::nullopt;
  return endpoint->text();
}

}  // namespace

// The system side may hand over any bytes; what an endpoint holds is well-formed text.
nw_endpoint_t nw_endpoint_create_host(const std::string& rawHostname, const std::string& port) {
  const auto number = decimalPort(port);
  if (rawHostname.empty() || !number) return nullptr;
  // Decoding comes before the address check, so the literal test runs on the same text the
  // endpoint keeps.
  std::string hostname = decodeUTF8Replacing(rawHostname);
  if (auto address = addressText(hostname)) {
    return std::make_shared<const nw_endpoint>(nw_endpoint::Passkey(), nw_endpoint_type_address,
                                               std::move(*address), *number);
  }
  return std::make_shared<const nw_endpoint>(nw_endpoint::Passkey(), nw_endpoint_type_host,
                                             std::move(hostname), *number);
}

nw_endpoint_t nw_endpoint_create_bonjour_service(std::string name, std::string type,
                                                 std::string domain) {
  // The three parts are joined with dots, e.g. printer._ipp._tcp.local, and no port is kept.
  return std::make_shared<const nw_endpoint>(
      nw_endpoint::Passkey(), nw_endpoint_type_bonjour_service,
      decodeUTF8Replacing(name + "." + type + "." + domain), 0);
}

nw_endpoint_t nw_endpoint_create_url(std::string url) {
  return std::make_shared<const nw_endpoint>(nw_endpoint::Passkey(), nw_endpoint_type_url,
                                             decodeUTF8Replacing(url), 0);
}

nw_endpoint_type_t nw_endpoint_get_type(const nw_endpoint_t& endpoint) {
  return endpoint == nullptr ? nw_endpoint_type_invalid : endpoint->type();
}

std::optional<std::string> nw_endpoint_get_hostname(const nw_endpoint_t& endpoint) {
  return textOf(endpoint, nw_endpoint_type_host);
}

std::optional<std::string> nw_endpoint_copy_address_string(const nw_endpoint_t& endpoint) {
  return textOf(endpoint, nw_endpoint_type_address);
}

std::uint16_t nw_endpoint_get_port(const nw_endpoint_t& endpoint) {
  return hasPort(endpoint) ? endpoint->port() : 0;
}

std::optional<std::string> nw_endpoint_copy_port_string(const nw_endpoint_t& endpoint) {
  if (!hasPort(endpoint)) return std::nullopt;
  return std::to_string(endpoint->port());
}

std::optional<std::string> nw_endpoint_get_url(const nw_endpoint_t& endpoint) {
  return textOf(endpoint, nw_endpoint_type_url);
}

}  // namespace platform

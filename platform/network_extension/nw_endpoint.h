#pragma once

// The Network framework's endpoint (nw_endpoint_t), as a flow's remoteFlowEndpoint gives it:
// a host and a port, an address and a port, a Bonjour service or a URL. Immutable; shared freely.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform {

enum nw_endpoint_type_t {
  nw_endpoint_type_invalid = 0,
  nw_endpoint_type_address = 1,
  nw_endpoint_type_host = 2,
  nw_endpoint_type_bonjour_service = 3,
  nw_endpoint_type_url = 4,
};

class nw_endpoint;
using nw_endpoint_t = std::shared_ptr<const nw_endpoint>;

// A host name or an address literal with a decimal port (0-65535). A literal IPv4 or IPv6
// address makes an address endpoint, anything else a host endpoint. Null for an empty host or a
// port that is not such a number.
nw_endpoint_t nw_endpoint_create_host(const std::string& hostname, const std::string& port);
nw_endpoint_t nw_endpoint_create_bonjour_service(std::string name, std::string type,
                                                 std::string domain);
nw_endpoint_t nw_endpoint_create_url(std::string url);

nw_endpoint_type_t nw_endpoint_get_type(const nw_endpoint_t& endpoint);
// The host name of a host endpoint; nothing for the other kinds.
std::optional<std::string> nw_endpoint_get_hostname(const nw_endpoint_t& endpoint);
// The address of an address endpoint in its text form (IPv6 compressed, as inet_ntop writes it);
// nothing for the other kinds.
std::optional<std::string> nw_endpoint_copy_address_string(const nw_endpoint_t& endpoint);
// The port of a host or address endpoint; 0 for the other kinds.
std::uint16_t nw_endpoint_get_port(const nw_endpoint_t& endpoint);
// The port in decimal; nothing for the kinds without a port.
std::optional<std::string> nw_endpoint_copy_port_string(const nw_endpoint_t& endpoint);
// The URL of a URL endpoint.
std::optional<std::string> nw_endpoint_get_url(const nw_endpoint_t& endpoint);

class nw_endpoint {
 public:
  struct Passkey {
    explicit Passkey() = default;
  };
  nw_endpoint(Passkey, nw_endpoint_type_t type, std::string text, std::uint16_t port)
      : type_(type), text_(std::move(text)), port_(port) {}

  nw_endpoint_type_t type() const { return type_; }
  // The host name, address text, service name or URL.
  const std::string& text() const { return text_; }
  std::uint16_t port() const { return port_; }

 private:
  const nw_endpoint_type_t type_;
  const std::string text_;
  const std::uint16_t port_;
};

}  // namespace platform

#pragma once

// NetworkExtension's own endpoint classes, which flows report before the Network framework's
// nw_endpoint_t took their place: NWEndpoint and its host-and-port form NWHostEndpoint. Both
// texts are kept as given; nothing checks that the port is a number.

#include <memory>
#include <string>

namespace platform {

class NWEndpoint {
 public:
  virtual ~NWEndpoint() = default;
};

class NWHostEndpoint final : public NWEndpoint {
 public:
  static std::shared_ptr<const NWHostEndpoint> endpointWithHostname(std::string hostname,
                                                                    std::string port);

  const std::string& hostname() const { return hostname_; }
  const std::string& port() const { return port_; }

  struct Passkey {
    explicit Passkey() = default;
  };
  NWHostEndpoint(Passkey, std::string hostname, std::string port)
      : hostname_(std::move(hostname)), port_(std::move(port)) {}

 private:
  const std::string hostname_;
  const std::string port_;
};

// A Bonjour service: an endpoint that is not a host and a port.
class NWBonjourServiceEndpoint final : public NWEndpoint {
 public:
  static std::shared_ptr<const NWBonjourServiceEndpoint> endpointWithName(std::string name,
                                                                          std::string type,
                                                                          std::string domain);
  const std::string& name() const { return name_; }
  const std::string& type() const { return type_; }
  const std::string& domain() const { return domain_; }

  struct Passkey {
    explicit Passkey() = default;
  };
  NWBonjourServiceEndpoint(Passkey, std::string name, std::string type, std::string domain)
      : name_(std::move(name)), type_(std::move(type)), domain_(std::move(domain)) {}

 private:
  const std::string name_;
  const std::string type_;
  const std::string domain_;
};

}  // namespace platform

#pragma once

// The flows a content filter is shown: NEFilterFlow and its socket form NEFilterSocketFlow.
// Immutable once made; the system side shares one flow object between the new-flow call and the
// reports about it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/ns_uuid.h"
#include "platform/network_extension/nw_endpoint.h"
#include "platform/network_extension/nw_host_endpoint.h"

namespace platform {

// Any value may arrive; these are the named ones.
enum NETrafficDirection : long {
  NETrafficDirectionAny = 0,
  NETrafficDirectionInbound = 1,
  NETrafficDirectionOutbound = 2,
};

class NEFilterFlow {
 public:
  struct Properties {
    NSUUID identifier = NSUUID::UUID();
    NETrafficDirection direction = NETrafficDirectionOutbound;
    // Raw audit-token bytes (32 for a real token); absent when the system gives none.
    std::optional<std::vector<std::uint8_t>> sourceAppAuditToken;
    std::optional<std::vector<std::uint8_t>> sourceProcessAuditToken;
  };

  explicit NEFilterFlow(Properties properties) : properties_(std::move(properties)) {}
  virtual ~NEFilterFlow() = default;

  const NSUUID& identifier() const { return properties_.identifier; }
  NETrafficDirection direction() const { return properties_.direction; }
  const std::optional<std::vector<std::uint8_t>>& sourceAppAuditToken() const {
    return properties_.sourceAppAuditToken;
  }
  const std::optional<std::vector<std::uint8_t>>& sourceProcessAuditToken() const {
    return properties_.sourceProcessAuditToken;
  }

 private:
  const Properties properties_;
};

class NEFilterSocketFlow final : public NEFilterFlow {
 public:
  struct SocketProperties {
    // What releases before 15.0 report, and what later ones report: either may be absent.
    std::shared_ptr<const NWEndpoint> remoteEndpoint;
    nw_endpoint_t remoteFlowEndpoint;
    std::optional<std::string> remoteHostname;
    int socketFamily = 0;
    int socketType = 0;
    int socketProtocol = 0;
  };

  // The host name is kept as well-formed text: ill-formed bytes become U+FFFD.
  NEFilterSocketFlow(Properties properties, SocketProperties socket);

  const std::shared_ptr<const NWEndpoint>& remoteEndpoint() const { return socket_.remoteEndpoint; }
  const nw_endpoint_t& remoteFlowEndpoint() const { return socket_.remoteFlowEndpoint; }
  const std::optional<std::string>& remoteHostname() const { return socket_.remoteHostname; }
  int socketFamily() const { return socket_.socketFamily; }
  int socketType() const { return socket_.socketType; }
  int socketProtocol() const { return socket_.socketProtocol; }

 private:
  const SocketProperties socket_;
};

}  // namespace platform

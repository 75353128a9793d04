#pragma once

// Builders for the flows and reports that tests hand a filter provider.
//
//   auto flow = SocketFlowBuilder().remote("93.184.216.34", "443").processToken(token).build();

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/network_extension/ne_filter_flow.h"
#include "platform/network_extension/ne_filter_report.h"

namespace platform::testing {

class SocketFlowBuilder {
 public:
  SocketFlowBuilder();

  SocketFlowBuilder& identifier(const NSUUID& identifier);
  SocketFlowBuilder& direction(NETrafficDirection direction);
  SocketFlowBuilder& appToken(std::vector<std::uint8_t> token);
  SocketFlowBuilder& processToken(std::vector<std::uint8_t> token);
  // Sets both forms of the remote endpoint: an NWHostEndpoint with these texts, and, when the
  // port is a decimal number of at most 65535, the Network framework's host endpoint.
  SocketFlowBuilder& remote(const std::string& host, const std::string& port);
  SocketFlowBuilder& remoteEndpoint(std::shared_ptr<const NWEndpoint> endpoint);
  SocketFlowBuilder& remoteFlowEndpoint(nw_endpoint_t endpoint);
  SocketFlowBuilder& remoteHostname(std::string hostname);
  SocketFlowBuilder& socketProtocol(int protocol);

  std::shared_ptr<const NEFilterSocketFlow> build() const;

 private:
  NEFilterFlow::Properties flow_;
  NEFilterSocketFlow::SocketProperties socket_;
};

// A flow that is not a socket flow.
std::shared_ptr<const NEFilterFlow> makeNonSocketFlow(
    std::optional<std::vector<std::uint8_t>> processToken = std::nullopt);

NEFilterReport makeReport(std::shared_ptr<const NEFilterFlow> flow, NEFilterReportEvent event,
                          std::int64_t bytesOutbound = 0, std::int64_t bytesInbound = 0);

}  // namespace platform::testing

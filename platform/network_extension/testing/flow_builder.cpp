#include "platform/network_extension/testing/flow_builder.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <utility>

namespace platform::testing {

SocketFlowBuilder::SocketFlowBuilder() {
  socket_.socketFamily = AF_INET;
  socket_.socketType = SOCK_STREAM;
  socket_.socketProtocol = IPPROTO_TCP;
  // Goes through remote so that the NWHostEndpoint and the nw_endpoint_t forms start at the same
  // host and port.
  remote("192.0.2.10", "443");
}

SocketFlowBuilder& SocketFlowBuilder::identifier(const NSUUID& identifier) {
  flow_.identifier = identifier;
  return *this;
}

SocketFlowBuilder& SocketFlowBuilder::direction(NETrafficDirection direction) {
  flow_.direction = direction;
  return *this;
}

SocketFlowBuilder& SocketFlowBuilder::appToken(std::vector<std::uint8_t> token) {
  flow_.sourceAppAuditToken = std::move(token);
  return *this;
}

SocketFlowBuilder& SocketFlowBuilder::processToken(std::vector<std::uint8_t> token) {
  flow_.sourceProcessAuditToken = std::move(token);
  return *this;
}

SocketFlowBuilder& SocketFlowBuilder::remote(const std::string& host, const std::string& port) {
  socket_.remoteEndpoint = NWHostEndpoint::endpointWithHostname(host, port);
  // This gives null when the port is not a decimal number, while the NWHostEndpoint keeps the text
  // as given.
  socket_.remoteFlowEndpoint = nw_endpoint_create_host(host, port);
  return *this;
}

SocketFlowBuilder& SocketFlowBuilder::remoteEndpoint(std::shared_ptr<const NWEndpoint> endpoint) {
  socket_.remoteEndpoint = std::move(endpoint);
  return *this;
}

SocketFlowBuilder& SocketFlowBuilder::remoteFlowEndpoint(nw_endpoint_t endpoint) {
  socket_.remoteFlowEndpoint = std::move(endpoint);
  return *this;
}

SocketFlowBuilder& SocketFlowBuilder::remoteHostname(std::string hostname) {
  socket_.remoteHostname = std::move(hostname);
  return *this;
}

SocketFlowBuilder& SocketFlowBuilder::socketProtocol(int protocol) {
  socket_.socketProtocol = protocol;
  return *this;
}

// Const, so the same builder can build several flows.
std::shared_ptr<const NEFilterSocketFlow> SocketFlowBuilder::build() const {
  return std::make_shared<const NEFilterSocketFlow>(flow_, socket_);
}

std::shared_ptr<const NEFilterFlow> makeNonSocketFlow(
    std::optional<std::vector<std::uint8_t>> processToken) {
  NEFilterFlow::Properties properties;
  properties.sourceProcessAuditToken = std::move(processToken);
  return std::make_shared<const NEFilterFlow>(std::move(properties));
}

NEFilterReport makeReport(std::shared_ptr<const NEFilterFlow> flow, NEFilterReportEvent event,
                          std::int64_t bytesOutbound, std::int64_t bytesInbound) {
  NEFilterReport report;
  report.flow = std::move(flow);
  report.event = event;
  report.bytesOutboundCount = bytesOutbound;
  report.bytesInboundCount = bytesInbound;
  return report;
}

}  // namespace platform::testing

#include "platform/network_extension/flow_source_request.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include "platform/network_extension/testing/flow_builder.h"

namespace platform {
namespace {

using testing::SocketFlowBuilder;

const NSUUID kId = NSUUID::initWithUUIDString("0A1B2C3D-4E5F-6789-ABCD-EF0123456789").value();
const std::vector<std::uint8_t> kToken{0x00, 0x0A, 0xFF};

TEST(FlowSourceRequestTest, FlowsAndReportsSurviveTheirLineForm) {
  const auto socketFlow = SocketFlowBuilder()
                              .identifier(kId)
                              .direction(NETrafficDirectionInbound)
                              .appToken(kToken)
                              .processToken({})
                              .remote("a host%=\n", "+44 3")
                              .remoteHostname("")
                              .socketProtocol(IPPROTO_UDP)
                              .build();
  const std::string line = formatFlowSourceRequest(FlowSourceNewFlow{socketFlow});
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const auto parsed = parseFlowSourceRequest(line);
  ASSERT_TRUE(parsed);
  const auto* flow =
      dynamic_cast<const NEFilterSocketFlow*>(std::get<FlowSourceNewFlow>(*parsed).flow.get());
  ASSERT_NE(flow, nullptr);
  EXPECT_EQ(flow->identifier(), kId);
  EXPECT_EQ(flow->direction(), NETrafficDirectionInbound);
  EXPECT_EQ(flow->sourceAppAuditToken(), kToken);
  EXPECT_EQ(flow->sourceProcessAuditToken(), std::vector<std::uint8_t>{}) << "present but empty";
  const auto host = std::dynamic_pointer_cast<const NWHostEndpoint>(flow->remoteEndpoint());
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->hostname(), "a host%=\n");
  EXPECT_EQ(host->port(), "+44 3");
  EXPECT_EQ(flow->remoteFlowEndpoint(), nullptr) << "no Network-framework form for such a port";
  EXPECT_EQ(flow->remoteHostname(), "");
  EXPECT_EQ(flow->socketProtocol(), IPPROTO_UDP);

  NEFilterReport report = testing::makeReport(testing::makeNonSocketFlow(kToken),
                                              NEFilterReportEventFlowClosed, -5, 1LL << 40);
  const auto parsedReport =
      parseFlowSourceRequest(formatFlowSourceRequest(FlowSourceReport{report}));
  ASSERT_TRUE(parsedReport);
  const NEFilterReport& back = std::get<FlowSourceReport>(*parsedReport).report;
  EXPECT_EQ(back.event, NEFilterReportEventFlowClosed);
  EXPECT_EQ(back.bytesOutboundCount, -5);
  EXPECT_EQ(back.bytesInboundCount, 1LL << 40);
  ASSERT_NE(back.flow, nullptr);
  EXPECT_EQ(dynamic_cast<const NEFilterSocketFlow*>(back.flow.get()), nullptr)
      << "still not a socket flow";
  EXPECT_EQ(back.flow->sourceProcessAuditToken(), kToken);

  report.flow = nullptr;
  const auto noFlow = parseFlowSourceRequest(formatFlowSourceRequest(FlowSourceReport{report}));
  ASSERT_TRUE(noFlow);
  EXPECT_EQ(std::get<FlowSourceReport>(*noFlow).report.flow, nullptr);
}

TEST(FlowSourceRequestTest, RefusesMalformedLines) {
  const std::string id = "id=" + kId.UUIDString();
  const char* valid[] = {"start", "stop 3"};
  for (const char* line : valid) EXPECT_TRUE(parseFlowSourceRequest(line)) << line;
  EXPECT_TRUE(parseFlowSourceRequest("flow " + id + " host=h port=1"));

  const std::vector<std::string> malformed = {
      "",
      "begin",
      "start now",
      "stop",
      "stop x",
      "flow",
      "flow id=not-a-uuid",
      "flow " + id + " host=h",       // a host without a port
      "flow " + id + " colour=red",   // an unknown key
      "flow " + id + " " + id,        // a repeated key
      "flow " + id + " process=ABC",  // odd hex
      "flow " + id + " hostname=%4",  // cut escape
      "flow " + id + " hostname=%G0",
      "flow " + id + " socket=2",
      "flow " + id + " socket=0 host=h port=1",  // a socket field on another flow
      "report event=3 out=1 noflow",
      "report event=3 out=1 in=x noflow",
      "report event=3 out=1 in=2",
      "report event=3 out=1 in=2 noflow " + id,
  };
  for (const std::string& line : malformed) EXPECT_FALSE(parseFlowSourceRequest(line)) << line;
}

}  // namespace
}  // namespace platform

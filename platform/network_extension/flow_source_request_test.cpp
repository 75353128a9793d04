/*
 * Checks that flows and reports survive formatting and parsing, and that malformed lines are
 * refused with a reason naming what is wrong. The round trip uses awkward texts: a host with a
 * blank, %, = and a newline, a port with + and a blank, an empty process token and an empty
 * hostname. Each of these must come back as given rather than as absent.
 */
#include "platform/network_extension/flow_source_request.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include "platform/network_extension/testing/flow_builder.h"

namespace platform {
namespace {

using testing::SocketFlowBuilder;

const NSUUID kId = NSUUID::initWithUUIDString("0A1B2C3D-4E5F-6789-ABCD-EF0123456789").value();
// Holds 0x00 and 0xFF, the ends of the byte range, so hex encoding of both is checked.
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
  // The newline inside the host was escaped, so the request is a single line.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const auto parsed = parseFlowSourceRequest(line);
  ASSERT_TRUE(parsed);
  const auto* flow =
      dynamic_cast<const NEFilterSocketFlow*>(std::get<FlowSourceNewFlow>(*parsed).flow.get());
  ASSERT_NE(flow, nullptr);
  EXPECT_EQ(flow->identifier(), kId);
  EXPECT_EQ(flow->direction(), NETrafficDirectionInbound);
  EXPECT_EQ(flow->sourceAppAuditToken(), kToken);
  // processToken({}) writes "process=" with no digits, which hexDecode reads back as an empty
  // vector.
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
  // The token given to makeNonSocketFlow comes back as the process audit token.
  EXPECT_EQ(back.flow->sourceProcessAuditToken(), kToken);

  // Without a flow the report is written with noflow and parsed back with no flow.
  report.flow = nullptr;
  const auto noFlow = parseFlowSourceRequest(formatFlowSourceRequest(FlowSourceReport{report}));
  ASSERT_TRUE(noFlow);
  EXPECT_EQ(std::get<FlowSourceReport>(*noFlow).report.flow, nullptr);
}

TEST(FlowSourceRequestTest, RefusesMalformedLines) {
  const std::string id = "id=" + kId.UUIDString();
  const char* valid[] = {"start", "stop 3"};
  for (const char* line : valid) EXPECT_TRUE(parseFlowSourceRequest(line)) << line;
  // A flow with only id, host and port is valid, because socket defaults to 1 and the other fields
  // may be absent.
  EXPECT_TRUE(parseFlowSourceRequest("flow " + id + " host=h port=1"));

  // Each refused line with a piece of the reason it gets, which must name what is wrong.
  const std::vector<std::pair<std::string, std::string>> malformed = {
      {"", "empty"},
      {"begin", "\"begin\" is not a request"},
      {"start now", "start takes nothing"},
      {"stop", "stop takes one number"},
      {"stop x", "stop takes one number"},
      {"flow", "needs id=UUID"},
      {"flow id=not-a-uuid", "\"not-a-uuid\" is not a UUID"},
      {"flow " + id + " host=h", "host and port go together"},
      {"flow " + id + " colour=red", "unknown field \"colour\""},
      {"flow " + id + " " + id, "\"id\" is given twice"},
      {"flow " + id + " process=ABC", "process: not an even number of hex digits"},
      {"flow " + id + " hostname=%4", "\"hostname\": a % is not followed"},
      {"flow " + id + " hostname=%G0", "\"hostname\": a % is not followed"},
      {"flow " + id + " socket=2", "socket: \"2\" is neither 0 nor 1"},
      {"flow " + id + " socket=0 host=h port=1", "\"host\" is a field of socket flows"},
      {"flow " + id + " direction=in", "direction: \"in\" is not a number"},
      {"flow " + id + " lonely", "\"lonely\" is not a KEY=VALUE field"},
      {"report event=3 out=1 noflow", "needs event=N out=N in=N"},
      {"report event=3 out=1 in=x noflow", "are numbers"},
      {"report event=3 out=1 in=2", "needs id=UUID"},
      {"report event=3 out=1 in=2 noflow " + id, "\"noflow\" is not a KEY=VALUE field"},
      // A reason quotes the line's bytes in their line form: it stays one printable line.
      {"fl\x01ow\n", "\"fl%01ow%0A\" is not a request"},
  };
  // Example: "report event=3 out=1 in=2" has no trailing noflow, so it needs a flow and fails for
  // lack of id=. A noflow placed before the id is read as a field and refused.
  for (const auto& [line, reason] : malformed) {
    std::string why;
    EXPECT_FALSE(parseFlowSourceRequest(line, &why)) << line;
    EXPECT_NE(why.find(reason), std::string::npos) << line << " gave: " << why;
    // The same line is parsed again with no reason pointer, so a refusal must not depend on one
    // being given.
    EXPECT_FALSE(parseFlowSourceRequest(line)) << "no reason asked for: " << line;
  }
}

}  // namespace
}  // namespace platform

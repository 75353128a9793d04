#include "platform/network_extension/ne_filter_flow.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

// The system side may hand over any bytes; a flow and its endpoints hand out well-formed text,
// each ill-formed sequence read as U+FFFD.
TEST(NEFilterSocketFlowTest, TextsOfTheRemoteSideAreWellFormed) {
  NEFilterSocketFlow::SocketProperties socket;
  socket.remoteEndpoint = NWHostEndpoint::endpointWithHostname("\xFF" "example", "44\xC3");
  socket.remoteFlowEndpoint = nw_endpoint_create_host("\xFF" "example", "443");
  socket.remoteHostname = "\xC3\x28";
  const NEFilterSocketFlow flow({}, std::move(socket));

  const auto host = std::dynamic_pointer_cast<const NWHostEndpoint>(flow.remoteEndpoint());
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->hostname(), "\uFFFDexample");
  EXPECT_EQ(host->port(), "44\uFFFD");
  EXPECT_EQ(nw_endpoint_get_hostname(flow.remoteFlowEndpoint()), "\uFFFDexample");
  EXPECT_EQ(flow.remoteHostname(), "\uFFFD(");

  EXPECT_EQ(nw_endpoint_get_url(nw_endpoint_create_url("https://\xFF/")), "https://\uFFFD/");
  EXPECT_EQ(NWBonjourServiceEndpoint::endpointWithName("a\xFF", "_t", "local")->name(), "a\uFFFD");
}

}  // namespace
}  // namespace platform

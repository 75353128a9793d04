/*
 * Checks through the public readers that host texts become host or address endpoints with
 * canonical address text, and that invalid ports or an empty host give null. It also checks that
 * URL, Bonjour and null endpoints expose no host name, address or port.
 */
#include "platform/network_extension/nw_endpoint.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(NWEndpointTest, HostEndpointsFromHostAndPortTexts) {
  struct Case {
    const char* host;
    const char* port;
    nw_endpoint_type_t type;  // invalid: no endpoint at all
    const char* text;         // host name or canonical address
    std::uint16_t number;
  };
  // Covers both ends of the port range, one past the top, a service name, a sign and an empty
  // port; the IPv6 case expects the lowercased, compressed form.
  const Case cases[] = {
      {"example.com", "443", nw_endpoint_type_host, "example.com", 443},
      {"192.0.2.7", "0", nw_endpoint_type_address, "192.0.2.7", 0},
      {"0.10.100.255", "80", nw_endpoint_type_address, "0.10.100.255", 80},
      {"2001:DB8:0:0::1", "65535", nw_endpoint_type_address, "2001:db8::1", 65535},
      {"example.com", "65536", nw_endpoint_type_invalid, "", 0},
      {"example.com", "https", nw_endpoint_type_invalid, "", 0},
      {"example.com", "-1", nw_endpoint_type_invalid, "", 0},
      {"example.com", "", nw_endpoint_type_invalid, "", 0},
      {"", "80", nw_endpoint_type_invalid, "", 0},
  };
  for (const Case& c : cases) {
    // Labels each failure with its host and port, since all cases run in one loop.
    SCOPED_TRACE(std::string(c.host) + " port " + c.port);
    const nw_endpoint_t endpoint = nw_endpoint_create_host(c.host, c.port);
    EXPECT_EQ(nw_endpoint_get_type(endpoint), c.type);
    if (c.type == nw_endpoint_type_invalid) {
      EXPECT_EQ(endpoint, nullptr);
      continue;
    }
    const auto text = c.type == nw_endpoint_type_host ? nw_endpoint_get_hostname(endpoint)
                                                      : nw_endpoint_copy_address_string(endpoint);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(nw_endpoint_get_port(endpoint), c.number);
    EXPECT_EQ(nw_endpoint_copy_port_string(endpoint), std::to_string(c.number));
  }
}

TEST(NWEndpointTest, OtherFormsHaveNoHostOrPort) {
  for (const nw_endpoint_t& endpoint :
       {nw_endpoint_create_url("https://example.com/"),
        nw_endpoint_create_bonjour_service("printer", "_ipp._tcp", "local"), nw_endpoint_t()}) {
    EXPECT_EQ(nw_endpoint_get_hostname(endpoint), std::nullopt);
    EXPECT_EQ(nw_endpoint_copy_address_string(endpoint), std::nullopt);
    EXPECT_EQ(nw_endpoint_copy_port_string(endpoint), std::nullopt);
    EXPECT_EQ(nw_endpoint_get_port(endpoint), 0);
  }
}

}  // namespace
}  // namespace platform

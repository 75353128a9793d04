/*
 * Checks the wrapper's three answers: 1 for a valid address of the family, written to the
 * destination when there is one; 0 for any other text; -1 for an unsupported family.
 */
#include "platform/system/inet_pton.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

TEST(InetPtonTest, ChecksAddressSyntaxOfEachFamily) {
  in_addr v4{};
  EXPECT_EQ(platform::inet_pton(AF_INET, "192.0.2.7", &v4), 1);
  EXPECT_EQ(ntohl(v4.s_addr), 0xC0000207u);
  EXPECT_EQ(platform::inet_pton(AF_INET6, "fe80::1", nullptr), 1);
  EXPECT_EQ(platform::inet_pton(AF_INET, "fe80::1", nullptr), 0);
  EXPECT_EQ(platform::inet_pton(AF_INET, "localhost", nullptr), 0);
  // The length 12 keeps the NUL and what follows it inside the text.
  EXPECT_EQ(platform::inet_pton(AF_INET, std::string("1.2.3.4\0junk", 12), nullptr), 0);
  EXPECT_EQ(platform::inet_pton(AF_UNIX, "1.2.3.4", nullptr), -1);
}

}  // namespace
}  // namespace platform

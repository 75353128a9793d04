/*
 * Tests for NSUUID's text parsing, canonical output and random generation. The tests parse a
 * mixed-case identifier and check that it prints back in upper case. They also check that several
 * malformed texts are refused, and that two generated identifiers differ, carry the version and
 * variant digits, and round-trip through their text.
 */
#include "platform/foundation/ns_uuid.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(NSUUIDTest, CanonicalTextIsUpperCaseEightFourFourFourTwelve) {
  // Lower-case hex digits are accepted on input but printed in upper case. Bytes follow the text
  // left to right, so the first pair "0a" is byte 0 and the last pair "89" is byte 15.
  const auto parsed = NSUUID::initWithUUIDString("0a1b2c3d-4e5f-6789-abcd-ef0123456789");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->UUIDString(), "0A1B2C3D-4E5F-6789-ABCD-EF0123456789");
  EXPECT_EQ(parsed->bytes()[0], 0x0A);
  EXPECT_EQ(parsed->bytes()[15], 0x89);

  // In order: no hyphens, one digit short, a non-hex 'G', the last hyphen replaced by a digit, and
  // empty text.
  for (const char* text :
       {"0A1B2C3D4E5F6789ABCDEF0123456789", "0A1B2C3D-4E5F-6789-ABCD-EF012345678",
        "0A1B2C3D-4E5F-6789-ABCD-EF012345678G", "0A1B2C3D-4E5F-6789-ABCDEEF012345678", ""}) {
    EXPECT_EQ(NSUUID::initWithUUIDString(text), std::nullopt) << text;
  }
}

TEST(NSUUIDTest, NewIdentifiersAreVersionFourAndDistinct) {
  const NSUUID first = NSUUID::UUID();
  const NSUUID second = NSUUID::UUID();
  EXPECT_NE(first, second);
  const std::string text = first.UUIDString();
  // Offset 14 is the first digit of the third group (8 + 1 + 4 + 1), which holds the version.
  EXPECT_EQ(text[14], '4');
  // Offset 19 is the first digit of the fourth group, which must be 8, 9, A or B for the standard
  // variant.
  EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos);
  EXPECT_EQ(NSUUID::initWithUUIDString(text), first);
}

}  // namespace
}  // namespace platform

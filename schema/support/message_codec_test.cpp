/*
 * Checks decode and encode on hand-written wire bytes: malformed buffers give no message, nesting
 * is accepted exactly up to kMaxNestingDepth, a decoded buffer encodes back to the same bytes, and
 * an empty buffer is the default message.
 */
#include "schema/support/message_codec.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "schema/support/testing/hex.h"
#include "velk/macos/v1/capture.pb.h"
#include "velk/v1/observation.pb.h"

namespace velk::schema {
namespace {

using testing::bytesFromHex;
using testing::hexOf;

// `depth` nested groups of field 5 (an undefined number of HostInventory), innermost empty.
std::vector<std::uint8_t> nestedUnknownGroups(int depth) {
  // Tag 0x2B is field 5 with wire type 3 (start group), 0x2C the same field with wire type 4 (end
  // group), so depth 2 gives 2B 2B 2C 2C.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(depth), 0x2B);  // start group, field 5
  bytes.insert(bytes.end(), static_cast<std::size_t>(depth), 0x2C);       // end group, field 5
  return bytes;
}

TEST(MessageCodecTest, MalformedBuffersDecodeToNoMessage) {
  struct Case {
    const char* what;
    const char* hex;
  };
  // Each buffer is decoded as a HostInventory: for instance, 08 80 opens a varint for field 1
  // whose only byte, 0x80, has its continuation bit set, and no byte follows.
  const Case cases[] = {
      {"varint cut off", "08 80"},
      {"length runs past the end", "12 05 61 62"},
      {"field number 0", "00 01"},
      {"wire type 6", "0E 01"},
      {"wire type 7", "0F 01"},
      {"fixed64 cut off", "29 01 02 03"},
      {"fixed32 cut off", "2D 01 02"},
      {"end-group tag with no group open", "2C"},
      {"group never closed", "2B 08 01"},
      {"varint longer than ten bytes", "08 FF FF FF FF FF FF FF FF FF FF 01"},
      {"invalid UTF-8 in a text field", "12 01 FF"},
      // listening_sockets > sockets[0] > local_address
      {"invalid UTF-8 in a nested text field", "6A 06 0A 04 1A 02 C3 28"},
      // launch_items > items[0] > program > signature > entitlement_keys[0]
      {"invalid UTF-8 in a deeply nested list element", "52 0B 0A 09 22 07 12 05 2A 03 61 80 62"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(decode<v1::HostInventory>(bytesFromHex(c.hex)).has_value());
  }
}

TEST(MessageCodecTest, NestingBeyondTheLimitFails) {
  // 100 nested groups decode, while 101 go past the recursion limit that decodeInto sets on the
  // stream.
  EXPECT_TRUE(decode<v1::HostInventory>(nestedUnknownGroups(kMaxNestingDepth)).has_value());
  EXPECT_FALSE(decode<v1::HostInventory>(nestedUnknownGroups(kMaxNestingDepth + 1)).has_value());
}

TEST(MessageCodecTest, DecodeIsMergeIntoDefaultAndEncodeWritesItBack) {
  // Field 1 twice, length-delimited: 0A 02 2F 61 is "/a" and 0A 00 an empty string, so the
  // repeated field gets two elements.
  const auto bytes = bytesFromHex("0A 02 2F 61 0A 00");
  const auto policy = decode<macos::v1::EnforcementPolicy>(bytes);
  ASSERT_TRUE(policy.has_value());
  EXPECT_THAT(policy->blocked_executable_paths(), ::testing::ElementsAre("/a", ""));
  const auto encoded = encode(*policy);
  ASSERT_TRUE(encoded.has_value());
  // The empty element is written back as well, so the bytes match exactly.
  EXPECT_EQ(hexOf(*encoded), hexOf(bytes));
}

TEST(MessageCodecTest, EmptyBufferIsTheDefaultMessageAndDefaultEncodesToNothing) {
  const auto decoded = decode<macos::v1::CapturedFlowEvent>({});
  ASSERT_TRUE(decoded.has_value());
  EXPECT_FALSE(decoded->has_source_process());
  EXPECT_TRUE(decoded->id().empty());
  const auto encoded = encode(macos::v1::CapturedFlowEvent());
  ASSERT_TRUE(encoded.has_value());
  EXPECT_TRUE(encoded->empty());
}

}  // namespace
}  // namespace velk::schema

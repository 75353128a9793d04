// Wire behaviour of the capture and enforcement messages.

#include <cstdint>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "schema/support/message_codec.h"
#include "schema/support/message_equality.h"
#include "schema/support/testing/hex.h"
#include "schema/support/testing/message_cases.h"
#include "velk/macos/v1/capture.pb.h"

namespace velk::macos::v1 {
namespace {

using schema::testing::built;
using schema::testing::bytesFromHex;
using schema::testing::DecodeCase;
using schema::testing::EncodeCase;
using schema::testing::fields;
using ::testing::ElementsAre;

// Returns count consecutive byte values starting at first. So bytesOf(0x01, 32) gives 01 through
// 20 hex and bytesOf(0x21, 32) gives 21 through 40, which makes the two tokens differ in every
// byte, each behind a length byte of 20 hex.
std::string bytesOf(std::uint8_t first, std::uint8_t count) {
  std::string bytes;
  for (std::uint8_t i = 0; i < count; ++i) bytes.push_back(static_cast<char>(first + i));
  return bytes;
}

// Every field set, as the filter sends a closed flow (tokens are 32 bytes).
void fillClosedFlow(CapturedFlowEvent& e) {
  e.set_id("6F9619FF-8B86-D011-B42D-00C04FC964FF");
  // Encodes as six varint bytes after key 10, since the value needs 41 bits and each byte carries
  // seven.
  e.set_timestamp_unix_ms(1765940000123);
  e.set_source_app_audit_token(bytesOf(0x01, 32));
  e.set_source_process_audit_token(bytesOf(0x21, 32));
  e.set_remote_hostname("example.com");
  e.set_remote_address("93.184.216.34");
  // 443 is 0x1BB. Its low seven bits 0x3B with the continuation bit give BB and the remaining 3
  // gives 03, so the port appears as 38 BB 03.
  e.set_remote_port(443);
  e.set_transport_protocol(velk::v1::TRANSPORT_PROTOCOL_TCP);
  e.set_direction(velk::v1::FLOW_DIRECTION_OUTBOUND);
  e.set_bytes_sent(1234);
  e.set_bytes_received(56789);
  e.set_event_kind(velk::v1::FLOW_EVENT_KIND_CLOSED);
  // mutable_source_process creates the nested identity, and that alone makes source_process
  // present, as the 6A 00 row shows.
  CapturedProcessIdentity& p = *e.mutable_source_process();
  p.set_executable_path("/Applications/Safari.app/Contents/MacOS/Safari");
  p.set_process_name("Safari");
  p.set_signing_identifier("com.apple.Safari");
  // Set to empty text, so the identity still writes this field as the zero-length record 22 00.
  p.set_team_identifier("");
  p.set_signing_status(velk::v1::SIGNING_STATUS_TRUSTED);
  p.set_identified_by_audit_token(true);
}

// Each row must hold both ways: the built message encodes to exactly its hex, and that hex decodes
// back to an equal message. So the six empty rows also require empty input to decode to a default
// of each type.
TEST(CaptureMessagesTest, EncodesToExactBytes) {
  const EncodeCase cases[] = {
      {"new flow event", built<CapturedFlowEvent>([](auto&) {}), ""},
      {"new identity", built<CapturedProcessIdentity>([](auto&) {}), ""},
      {"new policy", built<EnforcementPolicy>([](auto&) {}), ""},
      {"new report", built<EnforcementReport>([](auto&) {}), ""},
      {"new count", built<BlockedFlowCount>([](auto&) {}), ""},
      {"new status", built<EndpointSecurityStatus>([](auto&) {}), ""},
      {"remote_hostname set to empty text is written",
       built<CapturedFlowEvent>([](auto& e) { e.set_remote_hostname(""); }), "2A 00"},
      {"source_process set to a new identity is written",
       built<CapturedFlowEvent>([](auto& e) { e.mutable_source_process(); }), "6A 00"},
      {"empty audit tokens and zero numbers are not written",
       built<CapturedFlowEvent>([](auto& e) {
         // These three fields have no presence, so empty text, zero and the zero enum value are
         // each left out. By contrast, remote_hostname in an earlier row is written as 2A 00 even
         // when empty.
         e.set_source_app_audit_token("");
         e.set_remote_port(0);
         e.set_event_kind(velk::v1::FLOW_EVENT_KIND_UNSPECIFIED);
       }),
       ""},
      {"every identity text set to empty is written, zero status and false flag are not",
       built<CapturedProcessIdentity>([](auto& p) {
         // Every identity text field keeps presence, so each empty value still costs a key and a
         // zero length, while the false flag is dropped.
         p.set_executable_path("");
         p.set_process_name("");
         p.set_signing_identifier("");
         p.set_team_identifier("");
         p.set_identified_by_audit_token(false);
       }),
       "0A 00 12 00 1A 00 22 00"},
      {"policy list keeps order and empty elements",
       built<EnforcementPolicy>([](auto& p) {
         // Repeated text keeps its order and its empty elements, each as its own record under key
         // 0A.
         p.add_blocked_executable_paths("/a");
         p.add_blocked_executable_paths("");
       }),
       "0A 02 2F 61 0A 00"},
      {"closed flow with every field, in field-number order", built<CapturedFlowEvent>(fillClosedFlow),
       "0A 24 36 46 39 36 31 39 46 46 2D 38 42 38 36 2D 44 30 31 31 2D 42 34 32 44 2D 30 30 43 30 34"
       " 46 43 39 36 34 46 46"
       " 10 FB EA E7 D1 B2 33"
       " 1A 20 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D"
       " 1E 1F 20"
       " 22 20 21 22 23 24 25 26 27 28 29 2A 2B 2C 2D 2E 2F 30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D"
       " 3E 3F 40"
       " 2A 0B 65 78 61 6D 70 6C 65 2E 63 6F 6D"
       " 32 0D 39 33 2E 31 38 34 2E 32 31 36 2E 33 34"
       " 38 BB 03 40 01 48 01 50 D2 09 58 D5 BB 03 60 03"
       " 6A 50 0A 2E 2F 41 70 70 6C 69 63 61 74 69 6F 6E 73 2F 53 61 66 61 72 69 2E 61 70 70 2F 43 6F"
       " 6E 74 65 6E 74 73 2F 4D 61 63 4F 53 2F 53 61 66 61 72 69 12 06 53 61 66 61 72 69 1A 10 63 6F"
       " 6D 2E 61 70 70 6C 65 2E 53 61 66 61 72 69 22 00 28 01 30 01"},
      {"report with a negative start and an all-default entry",
       built<EnforcementReport>([](auto& r) {
         // A negative int64 is written as its 64-bit two's complement, so -1 takes nine FF bytes
         // and a final 01. The second, untouched entry still appears as the empty record 12 00.
         r.set_since_unix_ms(-1);
         BlockedFlowCount& first = *r.add_programs();
         first.set_executable_path("/bin/a");
         first.set_dropped_flows(3);
         first.set_last_dropped_unix_ms(1765940000999);
         r.add_programs();
       }),
       "08 FF FF FF FF FF FF FF FF FF 01 12 11 0A 06 2F 62 69 6E 2F 61 10 03 18 E7 F1 E7 D1 B2 33 12 00"},
      {"unrecognised state is written as kept",
       built<EndpointSecurityStatus>([](auto& s) {
         // The enum is open: 9 has no name, yet it is stored and written as 08 09 rather than
         // rejected.
         s.set_state(static_cast<EndpointSecurityState>(9));
         s.set_detail("d");
       }),
       "08 09 12 01 64"},
  };
  for (const EncodeCase& c : cases) schema::testing::expectEncodeCase(c);
}

TEST(CaptureMessagesTest, DecodesAndWritesBack) {
  const DecodeCase cases[] = {
      {"remote_hostname of empty text decodes as set", CapturedFlowEvent::default_instance(), "2A 00",
       fields<CapturedFlowEvent>([](const auto& e) {
         // Presence comes from the record itself, so a zero-length hostname still reports
         // has_remote_hostname.
         EXPECT_TRUE(e.has_remote_hostname());
         EXPECT_EQ(e.remote_hostname(), "");
       }),
       "2A 00"},
      {"an empty source_process record decodes as set", CapturedFlowEvent::default_instance(), "6A 00",
       fields<CapturedFlowEvent>([](const auto& e) { EXPECT_TRUE(e.has_source_process()); }), "6A 00"},
      {"unrecognised transport protocol stays 7", CapturedFlowEvent::default_instance(), "40 07",
       fields<CapturedFlowEvent>([](const auto& e) { EXPECT_EQ(e.transport_protocol(), 7); }),
       "40 07"},
      {"negative event kind stays negative, as ten bytes", CapturedFlowEvent::default_instance(),
       "60 FF FF FF FF FF FF FF FF FF 01",
       fields<CapturedFlowEvent>([](const auto& e) { EXPECT_EQ(e.event_kind(), -1); }),
       "60 FF FF FF FF FF FF FF FF FF 01"},
      {"unrecognised state stays 9", EndpointSecurityStatus::default_instance(), "08 09",
       fields<EndpointSecurityStatus>([](const auto& s) { EXPECT_EQ(s.state(), 9); }), "08 09"},
      {"policy paths in arrival order, empty ones included", EnforcementPolicy::default_instance(),
       "0A 02 2F 61 0A 00 0A 02 2F 62",
       fields<EnforcementPolicy>([](const auto& p) {
         // Three records of field 1 append in arrival order, and the empty middle one is kept, not
         // skipped.
         EXPECT_THAT(p.blocked_executable_paths(), ElementsAre("/a", "", "/b"));
       }),
       "0A 02 2F 61 0A 00 0A 02 2F 62"},
      {"unknown records of a policy are kept after the paths", EnforcementPolicy::default_instance(),
       "10 01 0A 02 2F 61 1A 00",
       fields<EnforcementPolicy>([](const auto& p) {
         // Only the path is a known field. The varint of field 2 and the empty record of field 3
         // survive as unknown fields and are re-encoded after the known field, giving 0A 02 2F 61
         // 10 01 1A 00.
         EXPECT_THAT(p.blocked_executable_paths(), ElementsAre("/a"));
       }),
       "0A 02 2F 61 10 01 1A 00"},
      {"a path record with the wrong wire type is kept as unknown",
       EnforcementPolicy::default_instance(), "08 05",
       fields<EnforcementPolicy>([](const auto& p) { EXPECT_EQ(p.blocked_executable_paths_size(), 0); }),
       "08 05"},
      {"an invalid UTF-8 path fails the whole policy", EnforcementPolicy::default_instance(),
       "0A 02 2F 61 0A 02 2F FF", nullptr, ""},
      {"a path running past the end fails", EnforcementPolicy::default_instance(), "0A 05 2F 61",
       nullptr, ""},
      {"two source_process records merge, later scalars win", CapturedFlowEvent::default_instance(),
       "6A 06 12 02 6E 31 28 01 6A 04 28 02 30 01",
       fields<CapturedFlowEvent>([](const auto& e) {
         // The two source_process records merge into one identity. The name from the first record
         // stays, its status 1 is replaced by the later 2, and the flag from the second record is
         // added, so re-encoding gives a single record of length 8.
         EXPECT_EQ(e.source_process().process_name(), "n1");
         EXPECT_EQ(e.source_process().signing_status(), velk::v1::SIGNING_STATUS_UNSIGNED);
         EXPECT_TRUE(e.source_process().identified_by_audit_token());
       }),
       "6A 08 12 02 6E 31 28 02 30 01"},
      {"report entries append across records", EnforcementReport::default_instance(),
       "12 02 10 01 08 05 12 02 10 02",
       fields<EnforcementReport>([](const auto& r) {
         // Each programs record appends a new entry, and the since_unix_ms record between them is
         // read as well. The rewrite moves it ahead of both entries because known fields are
         // written in number order.
         ASSERT_EQ(r.programs_size(), 2);
         EXPECT_EQ(r.programs(0).dropped_flows(), 1U);
         EXPECT_EQ(r.programs(1).dropped_flows(), 2U);
         EXPECT_EQ(r.since_unix_ms(), 5);
       }),
       "08 05 12 02 10 01 12 02 10 02"},
  };
  for (const DecodeCase& c : cases) schema::testing::expectDecodeCase(c);
}

// Unknown fields count toward equality. Two events equal in every known field differ once each
// gets a different varint for field 14, whose key is 14 * 8 = 112 = 70 hex.
TEST(CaptureMessagesTest, FlowEventsDifferingOnlyInUnknownBytesAreUnequal) {
  CapturedFlowEvent a;
  fillClosedFlow(a);
  CapturedFlowEvent b = a;
  // decodeInto merges into the already filled message rather than clearing it, which is why both
  // events still carry the closed-flow id checked below.
  ASSERT_TRUE(schema::decodeInto(bytesFromHex("70 01"), a));
  ASSERT_TRUE(schema::decodeInto(bytesFromHex("70 02"), b));
  EXPECT_FALSE(schema::messagesEqual(a, b));
  EXPECT_EQ(a.id(), b.id());
}

}  // namespace
}  // namespace velk::macos::v1

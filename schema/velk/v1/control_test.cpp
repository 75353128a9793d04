/*
 * Pins the control messages at three levels. The wire tables give, per row, a message built from
 * text or by a fill function and the exact bytes it encodes to; some rows add a second byte
 * string, the form written back after reading the first. Malformed input anywhere in a nested
 * structure must fail the whole decode. The equality tables check that messagesEqual follows field
 * presence, float values, repeated-field order and message type. The enum tests check that each
 * enum's named values run densely from zero and that the next number is kept but unrecognised.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include <gtest/gtest.h>

#include "schema/support/enum_helpers.h"
#include "schema/support/message_codec.h"
#include "schema/support/message_equality.h"
#include "schema/support/testing/hex.h"
#include "schema/velk/v1/wire_case.h"
#include "velk/v1/control.pb.h"

namespace velk::schema {
namespace {

using testing::filled;
using testing::bytesFromHex;
using testing::EqualityCase;
using testing::fromText;
using testing::MessagePtr;
using testing::WireCase;
using namespace v1;  // NOLINT: the tables name many schema types

// Quiet NaNs, used to show that a NaN field makes a message unequal even to itself.
constexpr float kFloatNaN = std::numeric_limits<float>::quiet_NaN();
constexpr double kDoubleNaN = std::numeric_limits<double>::quiet_NaN();

// Keys follow the protobuf rule of field number times eight plus wire type. Field 16 as a
// length-delimited record gives 16 * 8 + 2 = 130, which needs the two varint bytes 82 01, while
// fields up to 15 fit in one byte. Floats and doubles are fixed-width little-endian, so confidence
// 1.0 appears as 3D 00 00 80 3F and latitude 1.5 as 29 followed by 00 00 00 00 00 00 F8 3F.
TEST(ControlWireTest, EveryFieldIsWrittenUnderItsNumberAndWireType) {
  // Each row sets every field of one type (optional ones to zero or empty, which must still be
  // written), so the bytes pin each field's number, wire type and presence.
  const WireCase cases[] = {
      {"snapshot request",
       fromText<SnapshotRequest>("since_unix_ms: 1 flow_limit: 100 finding_limit: 2"),
       "08 01 10 64 18 02"},
      {"snapshot response",
       fromText<SnapshotResponse>(
           R"(recent_network_observations {} findings {} findings {} effective_capabilities {}
              flows {} file_activities {} file_flow_correlations {} monitoring_paused: true
              rules {} blocked_programs {} trusted_behaviors {} ingest_diagnostics {} storage {})"),
       "0A 00 12 00 12 00 1A 00 22 00 2A 00 32 00 38 01 42 00 4A 00 52 00 5A 00 62 00"},
      {"network flow, with the two-byte key of field 16",
       fromText<NetworkFlow>(
           R"(id: "i" first_seen_unix_ms: -1 last_seen_unix_ms: 2 application {} destination {}
              transport_protocol: 2 direction: 1 bytes_sent: 3 bytes_received: 4
              state: FLOW_STATE_CLOSED platform: 1 collector_version: "v" capabilities {}
              application_quality: 3 hostname_quality: 1 destination_context {})"),
       "0A 01 69 10 FF FF FF FF FF FF FF FF FF 01 18 02 22 00 2A 00 30 02 38 01 40 03 48 04 50 02"
       " 58 01 62 01 76 6A 00 70 03 78 01 82 01 00"},
      {"destination context",
       fromText<DestinationContext>(
           R"(address_scope: ADDRESS_SCOPE_SPECIAL_PURPOSE address_block_key: "k"
              address_block: "" address_source: "s" port_role: PORT_ROLE_REMOTE_CLIENT
              service_key: "" service_confidence: EXPLANATION_CONFIDENCE_HIGH
              service_source: "t" caveat_keys: ["c", ""])"),
       "08 07 12 01 6B 1A 00 22 01 73 28 02 32 00 38 03 42 01 74 4A 01 63 4A 00"},
      {"file activity record",
       fromText<FileActivityRecord>(
           R"(id: "i" timestamp_unix_ms: -2 process_instance_id: "p" process_id: 0
              event_kind: FILE_EVENT_KIND_MODIFIED path: "a" destination_path: "" file_size: 0
              process_quality: EVIDENCE_QUALITY_UNAVAILABLE executable_path: "e"
              signing_identifier: "" team_identifier: "" is_platform_binary: true
              path_was_truncated: true)"),
       "0A 01 69 10 FE FF FF FF FF FF FF FF FF 01 1A 01 70 20 00 28 07 32 01 61 3A 00 40 00 48 04"
       " 52 01 65 5A 00 62 00 68 01 70 01"},
      {"file-flow correlation, kinds packed",
       fromText<FileFlowCorrelation>(
           R"(flow_id: "f" file_event_ids: "e"
              file_event_kinds: [FILE_EVENT_KIND_OPENED_FOR_READ, FILE_EVENT_KIND_WROTE]
              paths: "p" process_instance_id: "" quality: EVIDENCE_QUALITY_CORRELATED
              confidence: 1.0 explanation_key: "x")"),
       "0A 01 66 12 01 65 1A 02 01 04 22 01 70 2A 00 30 02 3D 00 00 80 3F 42 01 78"},
      {"trusted behavior",
       fromText<TrustedBehavior>(
           R"(rule_id: "r" subject {} trusted_at_unix_ms: -1 suppressed_findings: 1)"),
       "0A 01 72 12 00 18 FF FF FF FF FF FF FF FF FF 01 20 01"},
      {"trust update",
       fromText<TrustUpdate>(R"(rule_id: "r" subject { signer: "x" } trusted: true)"),
       "0A 01 72 12 03 12 01 78 18 01"},
      {"ingest diagnostics with rejection counts",
       fromText<IngestDiagnostics>(
           R"(rejected_observations: 1 rejected_inventory_items: 2
              rejections { code: "c" count: 1 } rejections {} last_rejected_unix_ms: 0
              unreadable_stored_records: 3)"),
       "08 01 10 02 1A 05 0A 01 63 10 01 1A 00 20 00 28 03"},
      {"storage status",
       fromText<StorageStatus>(
           R"(database_bytes: 1 flow_count: 2 file_activity_count: 3 finding_count: 4
              max_flows: 5 max_file_activities: 6 evicted_flows: 7 evicted_file_activities: 8
              last_eviction_unix_ms: 0 oldest_flow_unix_ms: 0 retention_ms: -1)"),
       "08 01 10 02 18 03 20 04 28 05 30 06 38 07 40 08 48 00 50 00 58 FF FF FF FF FF FF FF FF FF 01"},
      {"rule status, override set to unspecified",
       fromText<RuleStatus>(
           R"(rule_id: "r" state: RULE_STATE_ACTIVE severity_override: SEVERITY_UNSPECIFIED
              missing_capabilities: "m" auto_block: true)"),
       "0A 01 72 10 01 18 00 22 01 6D 28 01"},
      {"rule setting update",
       fromText<RuleSettingUpdate>(
           R"(rule_id: "r" enabled: true severity_override: SEVERITY_CRITICAL auto_block: true)"),
       "0A 01 72 10 01 18 04 20 01"},
      {"blocked program",
       fromText<BlockedProgram>(
           R"(executable_path: "/a" source: BLOCK_SOURCE_AUTOMATIC rule_id: ""
              blocked_at_unix_ms: -1)"),
       "0A 02 2F 61 10 02 1A 00 20 FF FF FF FF FF FF FF FF FF 01"},
      {"block update", fromText<BlockUpdate>(R"(executable_path: "e" blocked: true rule_id: "")"),
       "0A 01 65 10 01 1A 00"},
      {"core command",
       fromText<CoreCommand>(R"(command_id: "c" kind: CORE_COMMAND_KIND_CLEAR_LOCAL_DATA)"),
       "0A 01 63 10 03"},
      {"core command result",
       fromText<CoreCommandResult>(R"(command_id: "c" succeeded: true error_code: "")"),
       "0A 01 63 10 01 1A 00"},
      {"IP location, every field set to zero or empty but latitude",
       fromText<IpLocation>(
           R"(country_code: "" country_name: "" region: "" city: "" latitude: 1.5 longitude: 0
              autonomous_system_number: 0 organization: "")"),
       "0A 00 12 00 1A 00 22 00 29 00 00 00 00 00 00 F8 3F 31 00 00 00 00 00 00 00 00 38 00"
       " 42 00"},
  };
  for (const WireCase& c : cases) expectWireCase(c);
}

// Sign edge cases. -1 in an int64 is its 64-bit two's complement, so nine FF bytes and a final 01.
// -0.0 has only the sign bit set, 00 00 00 80 as a little-endian float, so it counts as
// non-default and is written, while +0.0 has all bits zero and is dropped.
TEST(ControlWireTest, EdgeValuesAndAlternativeInputForms) {
  // The flow-limit input 80 80 80 80 10 is the varint of 2^32: four groups of seven zero bits,
  // then 10 hex = 2^4. Kept to 32 bits it becomes 0, the default, so the decoded message equals an
  // empty one and nothing is written back.
  const WireCase cases[] = {
      {"negative since takes ten bytes", fromText<SnapshotRequest>("since_unix_ms: -1"),
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {"flow limit keeps the low 32 bits of 2^32, then is not written",
       fromText<SnapshotRequest>(""), "10 80 80 80 80 10", ""},

      {"correlation confidence -0.0 is written",
       filled<FileFlowCorrelation>([](auto& m) { m.set_confidence(-0.0F); }), "3D 00 00 00 80"},
      {"correlation confidence +0.0 is not",
       filled<FileFlowCorrelation>([](auto& m) { m.set_confidence(0.0F); }), ""},
      {"longitude -0.0 is written", filled<IpLocation>([](auto& m) { m.set_longitude(-0.0); }),
       "31 00 00 00 00 00 00 00 80"},

      {"unpacked kinds are read and written packed",
       fromText<FileFlowCorrelation>(
           "file_event_kinds: [FILE_EVENT_KIND_OPENED_FOR_READ, FILE_EVENT_KIND_WROTE]"),
       "18 01 18 04", "1A 02 01 04"},
      {"packed kind outside the table is kept", fromText<FileFlowCorrelation>("file_event_kinds: 9"),
       "1A 01 09"},
      {"packed negative kind is kept as ten bytes",
       fromText<FileFlowCorrelation>("file_event_kinds: -1"),
       "1A 0A FF FF FF FF FF FF FF FF FF 01"},
      {"packed and unpacked records mixed append in wire order",
       fromText<FileFlowCorrelation>("file_event_kinds: [1, 9, 4, 2]"),
       "18 01 1A 02 09 04 18 02", "1A 04 01 09 04 02"},

      {"two application records merge, the later text winning",
       fromText<NetworkFlow>(R"(application { stable_id: "b" display_name: "" })"),
       "22 05 0A 01 61 12 00 22 03 0A 01 62", "22 05 0A 01 62 12 00"},
      {"two destination context records merge, caveats appending",
       fromText<NetworkFlow>(R"(destination_context { address_scope: ADDRESS_SCOPE_PUBLIC
                                                      caveat_keys: ["a", "b"] })"),
       "82 01 05 08 01 4A 01 61 82 01 03 4A 01 62", "82 01 08 08 01 4A 01 61 4A 01 62"},
      {"two storage records merge",
       fromText<SnapshotResponse>("storage { flow_count: 2 oldest_flow_unix_ms: 0 }"),
       "62 02 10 01 62 02 50 00 62 02 10 02", "62 04 10 02 50 00"},
      {"field 16 sent as a varint is unknown and written after the known fields",
       filled<NetworkFlow>([](auto& m) {
         // Field 16 is length-delimited, so a varint under key 80 01 (16 * 8 + 0 = 128) cannot
         // fill it and is kept as an unknown field. Unknown fields are encoded after the known
         // ones, which moves it behind the id.
         m.set_id("i");
         testing::unknownFields(m).AddVarint(16, 5);
       }),
       "80 01 05 0A 01 69", "0A 01 69 80 01 05"},
      {"a number no type defines is unknown",
       filled<CoreCommandResult>([](auto& m) {
         // No field 4 exists in this type, so the record read first is kept as unknown and written
         // after the succeeded flag.
         m.set_succeeded(true);
         testing::unknownFields(m).AddLengthDelimited(4, "z");
       }),
       "22 01 7A 10 01", "10 01 22 01 7A"},

      {"rule state outside the table is kept", fromText<RuleStatus>("state: 9"), "10 09"},
      {"command kind outside the table is kept", fromText<CoreCommand>("kind: 7"), "10 07"},
  };
  for (const WireCase& c : cases) expectWireCase(c);
}

TEST(ControlWireTest, MalformedPartsAnywhereFailTheWholeDecode) {
  struct Case {
    const char* what;
    MessagePtr type;
    const char* hex;
  };
  // Lengths are enforced per record, not per buffer. In 1A 01 80 0A 00 the packed record holds
  // only 80, a varint byte that promises more, so the decode fails even though bytes follow.
  // Likewise 82 01 02 gives the context two bytes while its text claims five. The UTF-8 rows use
  // FF, never valid, and C3 28, a lead byte followed by a non-continuation byte.
  const Case cases[] = {
      {"packed kinds run past the end", fromText<FileFlowCorrelation>(""), "1A 03 01 04"},
      {"packed kind cut off inside its record", fromText<FileFlowCorrelation>(""),
       "1A 01 80 0A 00"},
      {"invalid UTF-8 in a finding of a snapshot", fromText<SnapshotResponse>(""),
       "12 03 0A 01 FF"},
      {"invalid UTF-8 in a caveat of a flow's context", fromText<NetworkFlow>(""),
       "82 01 04 4A 02 C3 28"},
      {"text runs past the end of its destination context", fromText<NetworkFlow>(""),
       "82 01 02 12 05 61 62 63 64 65"},
      {"latitude cut off", fromText<IpLocation>(""), "29 00 00 00 00 00 00 F8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The row's message only picks the type; New() yields a fresh empty instance of it for each
    // decode.
    const std::unique_ptr<google::protobuf::Message> message(c.type->New());
    EXPECT_FALSE(decodeInto(bytesFromHex(c.hex), *message));
  }
}

// Floats compare as numbers, so -0.0 equals +0.0, including an unset confidence, while NaN differs
// from itself. Every other zero or empty value here sits on a field with presence, so it differs
// from unset. Repeated fields compare in order, and nested differences at any depth count.
TEST(ControlValueTest, EqualityFollowsPresenceNumbersAndOrder) {
  // The same pointer is passed on both sides, so a false result shows NaN is compared by value,
  // not by identity.
  const MessagePtr nanCorrelation =
      filled<FileFlowCorrelation>([](auto& m) { m.set_confidence(kFloatNaN); });
  const MessagePtr nanLatitude = filled<IpLocation>([](auto& m) { m.set_latitude(kDoubleNaN); });
  const EqualityCase cases[] = {
      {"correlation confidence -0.0 and +0.0",
       filled<FileFlowCorrelation>([](auto& m) { m.set_confidence(-0.0F); }),
       fromText<FileFlowCorrelation>(""), true},
      {"NaN correlation confidence against itself", nanCorrelation, nanCorrelation, false},
      {"NaN latitude against itself", nanLatitude, nanLatitude, false},
      {"latitude -0.0 and 0.0", filled<IpLocation>([](auto& m) { m.set_latitude(-0.0); }),
       fromText<IpLocation>("latitude: 0"), true},
      {"latitude 0.0 against unset", fromText<IpLocation>("latitude: 0"), fromText<IpLocation>(""),
       false},
      {"empty city against unset", fromText<IpLocation>(R"(city: "")"), fromText<IpLocation>(""),
       false},
      {"last rejection 0 against unset", fromText<IngestDiagnostics>("last_rejected_unix_ms: 0"),
       fromText<IngestDiagnostics>(""), false},
      {"oldest flow 0 against unset", fromText<StorageStatus>("oldest_flow_unix_ms: 0"),
       fromText<StorageStatus>(""), false},
      {"process ID 0 against unset", fromText<FileActivityRecord>("process_id: 0"),
       fromText<FileActivityRecord>(""), false},
      {"file size 0 against unset", fromText<FileActivityRecord>("file_size: 0"),
       fromText<FileActivityRecord>(""), false},
      {"unspecified severity override against unset",
       fromText<RuleStatus>("severity_override: SEVERITY_UNSPECIFIED"), fromText<RuleStatus>(""),
       false},
      {"empty subject against unset", fromText<TrustedBehavior>("subject {}"),
       fromText<TrustedBehavior>(""), false},
      {"empty destination context against unset", fromText<NetworkFlow>("destination_context {}"),
       fromText<NetworkFlow>(""), false},
      {"rule state 9 against 9", fromText<RuleStatus>("state: 9"), fromText<RuleStatus>("state: 9"),
       true},
      {"rule state 9 against 3", fromText<RuleStatus>("state: 9"),
       fromText<RuleStatus>("state: RULE_STATE_DISABLED"), false},
      {"same findings in another order",
       fromText<SnapshotResponse>(R"(findings { id: "a" } findings { id: "b" })"),
       fromText<SnapshotResponse>(R"(findings { id: "b" } findings { id: "a" })"), false},
      {"same rejection counts in another order",
       fromText<IngestDiagnostics>(R"(rejections { code: "a" } rejections { code: "b" })"),
       fromText<IngestDiagnostics>(R"(rejections { code: "b" } rejections { code: "a" })"), false},
      {"nested difference deep in a snapshot",
       fromText<SnapshotResponse>(R"(flows { destination_context { caveat_keys: "a" } })"),
       fromText<SnapshotResponse>(R"(flows { destination_context { caveat_keys: "b" } })"), false},
      {"equal nested snapshots",
       fromText<SnapshotResponse>(R"(flows { destination_context { caveat_keys: "a" } })"),
       fromText<SnapshotResponse>(R"(flows { destination_context { caveat_keys: "a" } })"), true},
  };
  for (const EqualityCase& c : cases) expectEqualityCase(c);
}

// For these three field numbers the two types share wire types, so one byte string decodes into
// both and both re-encode identically. messagesEqual still reports them unequal, even as defaults,
// because the types differ.
TEST(ControlValueTest, BlockUpdateAndCoreCommandResultShareBytesButNeverCompareEqual) {
  const auto bytes = bytesFromHex("0A 01 63 10 01 1A 00");
  const auto update = decode<BlockUpdate>(bytes);
  const auto result = decode<CoreCommandResult>(bytes);
  ASSERT_TRUE(update.has_value());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(update->executable_path(), "c");
  EXPECT_TRUE(update->blocked());
  EXPECT_TRUE(update->has_rule_id());
  EXPECT_EQ(result->command_id(), "c");
  EXPECT_TRUE(result->succeeded());
  EXPECT_TRUE(result->has_error_code());
  // Both encodings must match, since each message writes fields 1 to 3 in number order under the
  // same keys.
  EXPECT_EQ(testing::encodedHex(*update), testing::encodedHex(*result));

  testing::expectEqualityCase(
      {"decoded from the same bytes", std::make_shared<BlockUpdate>(*update),
       std::make_shared<CoreCommandResult>(*result), false});
  // Two default instances encode to no bytes at all, yet they still compare unequal by type.
  testing::expectEqualityCase({"both default", std::make_shared<BlockUpdate>(),
                               std::make_shared<CoreCommandResult>(), false});
}

// The named values run densely from 0 to count - 1; count itself is already unrecognised.
template <typename E>
void expectNamedValues(std::uint32_t count, std::string_view lastName) {
  SCOPED_TRACE(lastName);
  // namedValues must return every named value in number order, because element i is checked to
  // carry number i.
  const std::vector<E> values = namedValues<E>();
  ASSERT_EQ(values.size(), count);
  for (std::uint32_t i = 0; i < count; ++i) EXPECT_EQ(enumNumber(values[i]), i);
  EXPECT_EQ(enumName(values.back()), lastName);
  // Converting count through enumFromNumber gives the first number past the table. It must be
  // unrecognised yet keep its number, as the open enums do when read from the wire.
  const E beyond = enumFromNumber<E>(static_cast<std::int32_t>(count));
  EXPECT_FALSE(isRecognised(beyond));
  EXPECT_EQ(enumNumber(beyond), static_cast<std::int32_t>(count));
}

// For example, FlowState with count 4 must name 0 to 3, end at FLOW_STATE_FAILED, and hold 4 as an
// unrecognised value.
TEST(ControlEnumTest, EachEnumHasItsNamedValues) {
  expectNamedValues<FlowState>(4, "FLOW_STATE_FAILED");
  expectNamedValues<ExplanationConfidence>(4, "EXPLANATION_CONFIDENCE_HIGH");
  expectNamedValues<AddressScope>(8, "ADDRESS_SCOPE_SPECIAL_PURPOSE");
  expectNamedValues<PortRole>(3, "PORT_ROLE_REMOTE_CLIENT");
  expectNamedValues<RuleState>(4, "RULE_STATE_DISABLED");
  expectNamedValues<BlockSource>(3, "BLOCK_SOURCE_AUTOMATIC");
  expectNamedValues<CoreCommandKind>(4, "CORE_COMMAND_KIND_CLEAR_LOCAL_DATA");
}

}  // namespace
}  // namespace velk::schema

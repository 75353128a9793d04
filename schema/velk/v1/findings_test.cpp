/*
 * Pins the wire form, decode failures, value semantics and Severity enum of the findings messages.
 * Wire rows build a message from text or a fill function and give its exact bytes, with a second
 * byte string where reading and then re-encoding reorders or merges. Malformed rows must decode to
 * no message at all. The value tests show confidence compared as a number for equality and hashing
 * but carried bit for bit, and equality decided by presence, unrecognised enum numbers, order,
 * unknown fields and message type.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "schema/support/enum_helpers.h"
#include "schema/support/message_codec.h"
#include "schema/support/message_equality.h"
#include "schema/support/testing/hex.h"
#include "schema/velk/v1/wire_case.h"
#include "velk/v1/findings.pb.h"

namespace velk::schema {
namespace {

using testing::filled;
using testing::bytesFromHex;
using testing::EqualityCase;
using testing::fromText;
using testing::WireCase;
using v1::FindingEvidence;
using v1::SecurityFinding;
using v1::TrustSubject;

// The order of the text input does not matter, since fields are written by number with id first.
// Confidence is field 10 as fixed32, key 10 * 8 + 5 = 85 = 55 hex, and 0.5 becomes the
// little-endian bits 00 00 00 3F, while -infinity is FF800000, so 00 00 80 FF. Sent as a varint,
// the same field uses key 50 hex, cannot fill a float, and is kept unknown after the known fields.
TEST(FindingsWireTest, MessagesEncodeToExactBytesAndDecodeBack) {
  const WireCase cases[] = {
      {"every finding field, in number order",
       fromText<SecurityFinding>(
           R"(trust_subject { signer: "x" } blockable_executable_path: "b" detected_at_unix_ms: 1
              confidence: 0.5 evidence { key: "k" } related_flow_ids: "f" application_id: "a"
              remediation_key: "m" summary_key: "s" title_key: "t" severity: SEVERITY_LOW
              rule_id: "r" id: "i")"),
       "0A 01 69 12 01 72 18 01 22 01 74 2A 01 73 32 01 6D 3A 01 61 42 01 66 4A 03 0A 01 6B"
       " 55 00 00 00 3F 58 01 62 01 62 6A 03 12 01 78"},
      {"every evidence field", fromText<FindingEvidence>(
           R"(key: "k" value: "v" quality: EVIDENCE_QUALITY_CORRELATED source: "s")"),
       "0A 01 6B 12 01 76 18 02 22 01 73"},
      {"every trust subject field", fromText<TrustSubject>(R"(executable_path: "p" signer: "x")"),
       "0A 01 70 12 01 78"},

      {"confidence -0.0 is written", filled<SecurityFinding>([](auto& m) { m.set_confidence(-0.0F); }),
       "55 00 00 00 80"},
      {"confidence +0.0 is not", filled<SecurityFinding>([](auto& m) { m.set_confidence(0.0F); }), ""},
      {"infinite confidence", filled<SecurityFinding>([](auto& m) {
         m.set_confidence(-std::numeric_limits<float>::infinity());
       }),
       "55 00 00 80 FF"},
      {"optional texts set to empty are written",
       fromText<SecurityFinding>(R"(application_id: "" blockable_executable_path: "")"),
       "3A 00 62 00"},
      {"a set but empty trust subject is an empty record",
       fromText<SecurityFinding>("trust_subject {}"), "6A 00"},
      {"flow ids are one record each, never packed",
       fromText<SecurityFinding>(R"(related_flow_ids: ["a", "b"])"), "42 01 61 42 01 62"},
      {"negative time takes ten bytes", fromText<SecurityFinding>("detected_at_unix_ms: -1"),
       "58 FF FF FF FF FF FF FF FF FF 01"},
      {"unspecified severity is not written",
       fromText<SecurityFinding>("severity: SEVERITY_UNSPECIFIED"), ""},
      {"severity outside the table is kept", fromText<SecurityFinding>("severity: 9"), "18 09"},
      {"negative severity is kept as ten bytes", fromText<SecurityFinding>("severity: -1"),
       "18 FF FF FF FF FF FF FF FF FF 01"},
      {"evidence quality outside the table is kept", fromText<FindingEvidence>("quality: 5"),
       "18 05"},

      {"two trust subject records merge",
       fromText<SecurityFinding>(R"(trust_subject { executable_path: "p" signer: "s" })"),
       "6A 03 0A 01 70 6A 03 12 01 73", "6A 06 0A 01 70 12 01 73"},
      {"evidence records append in wire order",
       fromText<SecurityFinding>(R"(evidence { key: "a" } evidence {} evidence { key: "b" })"),
       "4A 03 0A 01 61 4A 00 4A 03 0A 01 62"},
      {"confidence sent as a varint is an unknown field, written after the known ones",
       filled<SecurityFinding>([](auto& m) {
         m.set_id("i");
         testing::unknownFields(m).AddVarint(10, 1);
       }),
       "50 01 0A 01 69", "0A 01 69 50 01"},
  };
  for (const WireCase& c : cases) expectWireCase(c);
}

// Each string either ends inside a record or holds FF, which never occurs in valid UTF-8. This
// happens at the top level or inside a nested evidence item or trust subject, and any one of them
// makes decode return no value rather than a partial finding.
TEST(FindingsWireTest, MalformedInputDecodesToNoFinding) {
  const char* const cases[] = {
      "0A 01 FF",           // invalid UTF-8 in id
      "4A 03 12 01 FF",     // invalid UTF-8 inside an evidence item
      "6A 02 0A 05",        // trust subject text runs past the subject's end
      "55 00 00 3F",        // confidence cut off
  };
  for (const char* hex : cases) {
    SCOPED_TRACE(hex);
    EXPECT_FALSE(decode<SecurityFinding>(bytesFromHex(hex)).has_value());
  }
}

// Equality and hashing follow the float's value while encoding keeps its exact bits. A decoded NaN
// is unequal to itself yet re-encodes to the same five bytes, and a decoded -0.0 equals and hashes
// like a default finding yet is still written, because its sign bit makes it non-zero on the wire.
TEST(FindingsValueTest, ConfidenceComparesAsANumberButTravelsBitForBit) {
  // A quiet NaN with a payload: the bits must survive, though the value equals nothing.
  const auto nan = decode<SecurityFinding>(bytesFromHex("55 01 00 C0 7F"));
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(nan->confidence()));
  EXPECT_FALSE(messagesEqual(*nan, *nan));
  EXPECT_EQ(testing::encodedHex(*nan), "55 01 00 C0 7F");

  const auto negativeZero = decode<SecurityFinding>(bytesFromHex("55 00 00 00 80"));
  ASSERT_TRUE(negativeZero.has_value());
  EXPECT_TRUE(messagesEqual(*negativeZero, SecurityFinding()));
  // The hash agrees with equality: -0.0 and the unset +0.0 compare equal, so they must hash the
  // same.
  EXPECT_EQ(messageHash(*negativeZero), messageHash(SecurityFinding()));
  EXPECT_EQ(testing::encodedHex(*negativeZero), "55 00 00 00 80");
}

// Fields with presence that are set to empty differ from unset. Severity stays an open number, so
// 9 equals 9 but not 4. Evidence compares in order, an unknown field inside one evidence item is
// enough to differ, and a finding never equals a trust subject even when both encode to the same
// bytes.
TEST(FindingsValueTest, PresenceAndUnrecognisedNumbersDecideEquality) {
  const EqualityCase cases[] = {
      {"empty application id against unset", fromText<SecurityFinding>(R"(application_id: "")"),
       fromText<SecurityFinding>(""), false},
      {"empty blockable path against unset",
       fromText<SecurityFinding>(R"(blockable_executable_path: "")"), fromText<SecurityFinding>(""),
       false},
      {"empty trust subject against unset", fromText<SecurityFinding>("trust_subject {}"),
       fromText<SecurityFinding>(""), false},
      {"unrecognised severity 9 against 9", fromText<SecurityFinding>("severity: 9"),
       fromText<SecurityFinding>("severity: 9"), true},
      {"unrecognised severity 9 against 4", fromText<SecurityFinding>("severity: 9"),
       fromText<SecurityFinding>("severity: 4"), false},
      {"same evidence in another order",
       fromText<SecurityFinding>(R"(evidence { key: "a" } evidence { key: "b" })"),
       fromText<SecurityFinding>(R"(evidence { key: "b" } evidence { key: "a" })"), false},
      {"evidence differing only in an unknown field",
       fromText<SecurityFinding>(R"(evidence { key: "a" })"),
       filled<SecurityFinding>([](auto& m) {
         auto& item = *m.add_evidence();
         item.set_key("a");
         testing::unknownFields(item).AddVarint(9, 0);
       }),
       false},
      {"a finding and its trust subject's type with coinciding bytes",
       fromText<SecurityFinding>(R"(id: "p")"), fromText<TrustSubject>(R"(executable_path: "p")"),
       false},
  };
  for (const EqualityCase& c : cases) expectEqualityCase(c);
}

TEST(FindingsEnumTest, SeverityHasFiveNamedValues) {
  using v1::Severity;
  EXPECT_EQ(namedValues<Severity>(),
            (std::vector<Severity>{v1::SEVERITY_UNSPECIFIED, v1::SEVERITY_LOW, v1::SEVERITY_MEDIUM,
                                   v1::SEVERITY_HIGH, v1::SEVERITY_CRITICAL}));
  EXPECT_EQ(enumName(v1::SEVERITY_CRITICAL), "SEVERITY_CRITICAL");
  // namedValues must list the five in number order. Both 5, one past the table, and -1 are
  // unrecognised, and -1 keeps its number instead of being clamped.
  EXPECT_FALSE(isRecognised(enumFromNumber<Severity>(5)));
  EXPECT_FALSE(isRecognised(enumFromNumber<Severity>(-1)));
  EXPECT_EQ(enumNumber(enumFromNumber<Severity>(-1)), -1);
}

}  // namespace
}  // namespace velk::schema

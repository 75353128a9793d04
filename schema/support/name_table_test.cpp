/*
 * Checks the name tables against generated types. It covers a full field list with schema and JSON
 * names in number order, single lookups that hit or miss, and an enum table's size and end
 * entries.
 */
#include "schema/support/name_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "schema/support/enum_helpers.h"
#include "velk/macos/v1/capture.pb.h"
#include "velk/v1/observation.pb.h"

namespace velk::schema {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::Optional;

// Matches a FieldNames only when all three members equal the given values.
auto names(std::int32_t number, std::string_view schemaName, std::string_view jsonName) {
  return ::testing::AllOf(Field(&FieldNames::number, number),
                          Field(&FieldNames::schemaName, schemaName),
                          Field(&FieldNames::jsonName, jsonName));
}

TEST(NameTableTest, FieldsAscendByNumberWithLowerCamelCaseJsonNames) {
  // Numbers jump from 7 to 10 here, so the table holds only defined fields, with no placeholders
  // for 8 and 9.
  EXPECT_THAT(fieldNameTable<v1::ObservationEnvelope>(),
              ElementsAre(names(1, "schema_version", "schemaVersion"),
                          names(2, "observation_id", "observationId"),
                          names(3, "wall_time_unix_ms", "wallTimeUnixMs"),
                          names(4, "monotonic_time_ns", "monotonicTimeNs"),
                          names(5, "platform", "platform"),
                          names(6, "collector_version", "collectorVersion"),
                          names(7, "capabilities", "capabilities"), names(10, "network", "network"),
                          names(11, "process", "process"), names(12, "file", "file"),
                          names(13, "dns", "dns"),
                          names(14, "destination_enrichment", "destinationEnrichment"),
                          names(15, "host_inventory", "hostInventory")));
}

TEST(NameTableTest, LooksUpOneFieldByNumber) {
  const auto& destination = *v1::Destination::descriptor();
  // Multi-word names check that each underscore-separated word after the first is capitalised in
  // the JSON name.
  EXPECT_THAT(fieldNames(destination, 5),
              Optional(names(5, "autonomous_system_number", "autonomousSystemNumber")));
  EXPECT_THAT(fieldNames(*macos::v1::CapturedFlowEvent::descriptor(), 3),
              Optional(names(3, "source_app_audit_token", "sourceAppAuditToken")));
  // Neither 6 nor 8 is defined by these types, and 8 lies inside the envelope's gap; both lookups
  // give nullopt.
  EXPECT_EQ(fieldNames(destination, 6), std::nullopt);
  EXPECT_EQ(fieldNames(*v1::ObservationEnvelope::descriptor(), 8), std::nullopt);
}

TEST(NameTableTest, EnumTableMapsNumbersToValueNames) {
  // The enum type goes in as the template argument, and the table is read back in number order.
  const auto table = enumNameTable<v1::TransportProtocol>();
  ASSERT_EQ(table.size(), 3U);
  EXPECT_EQ(table[0].number, 0);
  EXPECT_EQ(table[0].name, "TRANSPORT_PROTOCOL_UNSPECIFIED");
  // Checking the last of three entries pins both the sort and the table's end.
  EXPECT_EQ(table[2].number, 2);
  EXPECT_EQ(table[2].name, "TRANSPORT_PROTOCOL_UDP");
}

}  // namespace
}  // namespace velk::schema

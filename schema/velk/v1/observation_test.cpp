// Wire behaviour of the observation and host-inventory messages.

#include <cstdint>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "schema/support/message_codec.h"
#include "schema/support/message_equality.h"
#include "schema/support/testing/hex.h"
#include "schema/support/testing/message_cases.h"
#include "velk/v1/observation.pb.h"

namespace velk::v1 {
namespace {

using schema::testing::built;
using schema::testing::DecodeCase;
using schema::testing::EncodeCase;
using schema::testing::fields;
using ::testing::ElementsAre;

// A launch item with every field set, as the inventory helper reports a daemon.
void fillDaemonInventory(HostInventory& inventory) {
  // COMPLETE is 1, so the bytes open with 08 01. The member follows as 52 3A, field 10 holding 58
  // bytes.
  inventory.set_status(INVENTORY_STATUS_COMPLETE);
  // add_items puts one LaunchItem inside the list wrapper. That gives five levels of nesting:
  // inventory, list, item, program and signature.
  LaunchItem& item = *inventory.mutable_launch_items()->add_items();
  item.set_kind(LAUNCH_ITEM_KIND_DAEMON);
  item.set_identifier("/L/x.plist");
  item.set_label("x");
  item.set_run_at_load(true);
  item.set_keep_alive(true);
  item.set_disabled(true);
  // 60 is below 128, so it fits in one varint byte and is written as 40 3C near the end of the
  // item.
  item.set_start_interval_seconds(60);
  item.set_has_calendar_schedule(true);
  // program is field 4, so its 22 1B record comes before the flags of fields 5 to 9 even though it
  // is set after them. Output follows field numbers, not the order of the calls.
  ExecutableFacts& program = *item.mutable_program();
  program.set_path("/bin/x");
  // false is still written as 18 00, because quarantined tracks presence.
  program.set_quarantined(false);
  program.set_set_user_id(true);
  // The signature record 12 0D holds 13 bytes: status 1, the two identifiers, the platform flag
  // and the one entitlement key.
  CodeSignature& signature = *program.mutable_signature();
  signature.set_status(SIGNING_STATUS_TRUSTED);
  signature.set_signing_identifier("x");
  signature.set_team_identifier("T");
  signature.set_is_platform_binary(true);
  signature.add_entitlement_keys("k");
}

TEST(ObservationMessagesTest, EncodesToExactBytes) {
  // Each row holds a name, a message filled by the lambda given to built, and the hex of the exact
  // bytes it must encode to. An empty string means no bytes at all, which is what both default
  // messages must give.
  const EncodeCase cases[] = {
      {"default envelope", built<ObservationEnvelope>([](auto&) {}), ""},
      {"default inventory", built<HostInventory>([](auto&) {}), ""},
      {"envelope holding a default host inventory",
       built<ObservationEnvelope>([](auto& e) { e.mutable_host_inventory(); }), "7A 00"},
      {"envelope fields in number order, payload last",
       built<ObservationEnvelope>([](auto& e) {
         // Fields are set from the highest number down, yet the bytes run in the order 1, 5, 7,
         // 13: 08 01, 28 01, 3A 00, and then dns as 6A 03 around its query name.
         e.mutable_dns()->set_query_name("q");
         // An empty capabilities message still gets a record, 3A 00, because mutable_ marks the
         // submessage as present.
         e.mutable_capabilities();
         e.set_platform(PLATFORM_MACOS);
         e.set_schema_version(1);
       }),
       "08 01 28 01 3A 00 6A 03 0A 01 71"},
      {"extreme times survive",
       built<ObservationEnvelope>([](auto& e) {
         // A negative value is sign-extended to 64 bits and so takes ten varint bytes. These are
         // the same bytes as the uint64 maximum set next; only the keys differ, 18 for field 3 and
         // 20 for field 4.
         e.set_wall_time_unix_ms(-1);
         e.set_monotonic_time_ns(std::numeric_limits<std::uint64_t>::max());
       }),
       "18 FF FF FF FF FF FF FF FF FF 01 20 FF FF FF FF FF FF FF FF FF 01"},
      {"capabilities with only enforcement",
       built<CollectorCapabilities>([](auto& c) { c.set_enforcement(true); }), "50 01"},
      {"capabilities all false", built<CollectorCapabilities>([](auto& c) { c.set_enforcement(false); }),
       ""},
      {"capability 20 takes a two-byte key",
       built<CollectorCapabilities>([](auto& c) { c.set_device_management(true); }), "A0 01 01"},
      {"optional process_id set to 0",
       built<ApplicationIdentity>([](auto& a) { a.set_process_id(0); }), "20 00"},
      {"optional hostname set to empty; empty ip and port 0 not written",
       built<Destination>([](auto& d) {
         // hostname tracks presence, so the empty string gives 0A 00. ip_address and port do not,
         // so their empty and zero values write nothing.
         d.set_hostname("");
         d.set_ip_address("");
         d.set_port(0);
       }),
       "0A 00"},
      {"addresses keep an empty first element",
       built<DnsObservation>([](auto& d) {
         // A repeated text field keeps every element in the order added, the empty one included as
         // 12 00.
         d.add_addresses("");
         d.add_addresses("a");
       }),
       "12 00 12 01 61"},
      {"complete with an empty launch_items member",
       built<HostInventory>([](auto& h) {
         h.set_status(INVENTORY_STATUS_COMPLETE);
         // An empty oneof member still counts as set: key 52 with length 00 follows the status.
         h.mutable_launch_items();
       }),
       "08 01 52 00"},
      {"complete with an empty system_extensions member (two-byte key)",
       built<HostInventory>([](auto& h) {
         h.set_status(INVENTORY_STATUS_COMPLETE);
         // For field 17, (17 << 3) | 2 is 138, which is above 127, so the key is the two-byte
         // varint 8A 01.
         h.mutable_system_extensions();
       }),
       "08 01 8A 01 00"},
      {"complete with no member", built<HostInventory>([](auto& h) { h.set_status(INVENTORY_STATUS_COMPLETE); }),
       "08 01"},
      {"unavailable with a detail and an empty listening_sockets member",
       built<HostInventory>([](auto& h) {
         // UNAVAILABLE is 3. netstat_failed is 14 bytes long, hence 12 0E, and listening_sockets,
         // field 13, closes the record as 6A 00.
         h.set_status(INVENTORY_STATUS_UNAVAILABLE);
         h.set_status_detail("netstat_failed");
         h.mutable_listening_sockets();
       }),
       "08 03 12 0E 6E 65 74 73 74 61 74 5F 66 61 69 6C 65 64 6A 00"},
      {"setting a member replaces the one set before",
       built<HostInventory>([](auto& h) {
         // Both calls pick a member of the same oneof, so the second one clears the launch items.
         // Only device_management remains, as key 92 01 (field 18), and mdm_enrolled is written as
         // 08 00 even though it is false.
         h.mutable_launch_items()->add_items();
         h.mutable_device_management()->set_mdm_enrolled(false);
       }),
       "92 01 02 08 00"},
      {"quarantined set to false", built<ExecutableFacts>([](auto& f) { f.set_quarantined(false); }),
       "18 00"},
      {"signature set to a default", built<ExecutableFacts>([](auto& f) { f.mutable_signature(); }),
       "12 00"},
      {"start interval set to 0",
       built<LaunchItem>([](auto& i) { i.set_start_interval_seconds(0); }), "40 00"},
      {"launch item with every field, nested five deep", built<HostInventory>(fillDaemonInventory),
       "08 01 52 3A 0A 38 08 03 12 0A 2F 4C 2F 78 2E 70 6C 69 73 74 1A 01 78 22 1B 0A 06 2F 62 69 6E"
       " 2F 78 12 0D 08 01 12 01 78 1A 01 54 20 01 2A 01 6B 18 00 20 01 28 01 30 01 38 01 40 3C 48 01"},
      {"listening socket with its executable",
       built<HostInventory>([](auto& h) {
         // 6A 28 wraps 40 bytes, and of those, 0A 26 is the single socket of 38 bytes.
         h.set_status(INVENTORY_STATUS_COMPLETE);
         ListeningSocket& s = *h.mutable_listening_sockets()->add_sockets();
         // 88 and 53 are both below 128, so they take one byte each: 08 58 and 20 35. UDP is enum
         // value 2, written as 10 02.
         s.set_process_id(88);
         s.set_transport_protocol(TRANSPORT_PROTOCOL_UDP);
         s.set_local_address("::1");
         s.set_local_port(53);
         // The executable is field 5, 2A 19, and inside it 0A 17 carries the 23 bytes of the path.
         s.mutable_executable()->set_path("/usr/sbin/mDNSResponder");
       }),
       "08 01 6A 28 0A 26 08 58 10 02 1A 03 3A 3A 31 20 35 2A 19 0A 17 2F 75 73 72 2F 73 62 69 6E 2F"
       " 6D 44 4E 53 52 65 73 70 6F 6E 64 65 72"},
      {"system extension with an unrecognised state",
       built<SystemExtension>([](auto& s) {
         // The empty team_identifier is still written, as 12 00. The unnamed enum value 5 is kept
         // and written as 18 05.
         s.set_identifier("a.b");
         s.set_team_identifier("");
         s.set_state(static_cast<SystemExtensionState>(5));
       }),
       "0A 03 61 2E 62 12 00 18 05"},
  };
  for (const EncodeCase& c : cases) schema::testing::expectEncodeCase(c);
}

// Each row gives the type by its default instance, the input hex, a check on the decoded fields,
// and the hex that must be written back. Rows with a null check are the inputs whose names say
// decoding fails.
TEST(ObservationMessagesTest, DecodesAndWritesBack) {
  const auto& envelope = ObservationEnvelope::default_instance();
  const auto& inventory = HostInventory::default_instance();
  const auto& socket = ListeningSocket::default_instance();
  const DecodeCase cases[] = {
      {"empty buffer is the default", envelope, "",
       fields<ObservationEnvelope>([](const auto& e) {
         EXPECT_EQ(e.payload_case(), ObservationEnvelope::PAYLOAD_NOT_SET);
         EXPECT_FALSE(e.has_capabilities());
       }),
       ""},
      {"network then process: only process remains", envelope, "52 03 0A 01 61 5A 02 08 01",
       fields<ObservationEnvelope>([](const auto& e) {
         // Network (key 52) and process (key 5A) are members of one oneof, so the later process
         // record replaces the network one.
         EXPECT_EQ(e.payload_case(), ObservationEnvelope::kProcess);
         EXPECT_EQ(e.process().event_kind(), PROCESS_EVENT_KIND_STARTED);
       }),
       "5A 02 08 01"},
      {"two network records merge", envelope, "52 05 0A 01 61 38 05 52 05 0A 01 62 40 07",
       fields<ObservationEnvelope>([](const auto& e) {
         // Two records of one submessage merge. flow_id takes the later value b, while bytes_sent
         // 5 from the first record and bytes_received 7 from the second both stay, giving one
         // 7-byte record.
         EXPECT_EQ(e.network().flow_id(), "b");
         EXPECT_EQ(e.network().bytes_sent(), 5U);
         EXPECT_EQ(e.network().bytes_received(), 7U);
       }),
       "52 07 0A 01 62 38 05 40 07"},
      {"undefined numbers 8 and 9 are kept in arrival order after the payload", envelope,
       "4A 00 7A 00 42 01 61",
       fields<ObservationEnvelope>([](const auto& e) { EXPECT_TRUE(e.has_host_inventory()); }),
       "7A 00 4A 00 42 01 61"},
      {"last scalar record wins", socket, "08 01 08 02",
       fields<ListeningSocket>([](const auto& s) { EXPECT_EQ(s.process_id(), 2U); }), "08 02"},
      {"uint32 takes the low 32 bits of the varint", socket, "08 81 80 80 80 10",
       fields<ListeningSocket>([](const auto& s) { EXPECT_EQ(s.process_id(), 1U); }), "08 01"},
      {"bool takes any nonzero varint as true", LaunchItem::default_instance(), "28 02",
       fields<LaunchItem>([](const auto& i) { EXPECT_TRUE(i.run_at_load()); }), "28 01"},
      {"unrecognised transport protocol is kept", socket, "10 07",
       fields<ListeningSocket>([](const auto& s) { EXPECT_EQ(s.transport_protocol(), 7); }), "10 07"},
      {"negative enum is kept and written as ten bytes", socket, "10 FF FF FF FF FF FF FF FF FF 01",
       fields<ListeningSocket>([](const auto& s) { EXPECT_EQ(s.transport_protocol(), -1); }),
       "10 FF FF FF FF FF FF FF FF FF 01"},
      {"enum record of number 0 decodes and is not written back", socket, "10 00",
       fields<ListeningSocket>([](const auto& s) {
         // Zero is the default of an implicit enum, so it decodes without error but leaves nothing
         // to write back.
         EXPECT_EQ(s.transport_protocol(), TRANSPORT_PROTOCOL_UNSPECIFIED);
       }),
       ""},
      {"wrong wire type of a known field goes to the unknown fields, after the known ones", socket,
       "0D 01 02 03 04 08 05",
       fields<ListeningSocket>([](const auto& s) { EXPECT_EQ(s.process_id(), 5U); }),
       "08 05 0D 01 02 03 04"},
      {"a text field sent as a varint is kept as unknown", socket, "18 01 20 35",
       fields<ListeningSocket>([](const auto& s) {
         // Key 18 is field 3 sent as a varint, but local_address is text. The record goes to the
         // unknown fields and is written after the port.
         EXPECT_EQ(s.local_address(), "");
         EXPECT_EQ(s.local_port(), 53U);
       }),
       "20 35 18 01"},
      {"launch_items then system_extensions: only system_extensions", inventory,
       "52 02 0A 00 8A 01 02 0A 00",
       fields<HostInventory>([](const auto& h) {
         // Both records are members of the inventory oneof, so the later system_extensions record
         // wins, holding its one empty extension.
         EXPECT_EQ(h.inventory_case(), HostInventory::kSystemExtensions);
         EXPECT_EQ(h.system_extensions().extensions_size(), 1);
       }),
       "8A 01 02 0A 00"},
      {"two launch_items records concatenate their items", inventory,
       "52 05 0A 03 12 01 61 52 0A 0A 03 12 01 62 0A 03 12 01 63",
       fields<HostInventory>([](const auto& h) {
         // Merging appends the second record's two items to the first record's one. Written back,
         // they form a single 15-byte record: three items of five bytes each.
         ASSERT_EQ(h.launch_items().items_size(), 3);
         EXPECT_EQ(h.launch_items().items(0).identifier(), "a");
         EXPECT_EQ(h.launch_items().items(1).identifier(), "b");
         EXPECT_EQ(h.launch_items().items(2).identifier(), "c");
       }),
       "52 0F 0A 03 12 01 61 0A 03 12 01 62 0A 03 12 01 63"},
      {"field 5 of an inventory is kept and written after the member", inventory, "28 01 08 01 52 00",
       fields<HostInventory>([](const auto& h) {
         // HostInventory has no field 5, so 28 01 is kept as unknown and written after the known
         // fields.
         EXPECT_EQ(h.status(), INVENTORY_STATUS_COMPLETE);
         EXPECT_TRUE(h.has_launch_items());
       }),
       "08 01 52 00 28 01"},
      {"repeated signature records merge: later scalars win, lists append",
       ExecutableFacts::default_instance(), "12 05 08 01 2A 01 61 12 05 08 02 2A 01 62",
       fields<ExecutableFacts>([](const auto& f) {
         // status 1 followed by status 2 leaves 2. The key lists append, so a and b end up in one
         // 8-byte signature record.
         EXPECT_EQ(f.signature().status(), SIGNING_STATUS_UNSIGNED);
         EXPECT_THAT(f.signature().entitlement_keys(), ElementsAre("a", "b"));
       }),
       "12 08 08 02 2A 01 61 2A 01 62"},
      {"optional bool decoded as false is set", ExecutableFacts::default_instance(), "18 00",
       fields<ExecutableFacts>([](const auto& f) {
         // 18 00 marks quarantined as present even though it is false. set_user_id had no record,
         // so it stays absent.
         EXPECT_TRUE(f.has_quarantined());
         EXPECT_FALSE(f.has_set_user_id());
       }),
       "18 00"},
      {"multi-byte UTF-8 deep in a launch item decodes", inventory,
       "52 0D 0A 0B 22 09 12 07 2A 05 C3 A9 E2 82 AC",
       fields<HostInventory>([](const auto& h) {
         // The two-byte and three-byte sequences sit at the fifth level of nesting, and the
         // innermost length, 05, counts their five bytes.
         EXPECT_THAT(h.launch_items().items(0).program().signature().entitlement_keys(),
                     ElementsAre("\u00e9\u20ac"));
       }),
       "52 0D 0A 0B 22 09 12 07 2A 05 C3 A9 E2 82 AC"},
      {"the same chain cut off inside a multi-byte character fails", inventory,
       "52 0C 0A 0A 22 08 12 06 2A 04 C3 A9 E2 82", nullptr, ""},
      {"invalid UTF-8 in a dns address fails", DnsObservation::default_instance(), "12 01 61 12 01 C0",
       nullptr, ""},
      {"a member record cut short fails", inventory, "52 04 0A 02 12", nullptr, ""},
  };
  for (const DecodeCase& c : cases) schema::testing::expectDecodeCase(c);
}

TEST(ObservationMessagesTest, OptionalSetToEmptyIsUnequalToImplicitEmpty) {
  // An implicit text set to "" is not written, an optional one is, and the decoded values differ.
  Destination implicitEmpty;
  // The implicit field stays at its default, so the message encodes to nothing and decodes to a
  // default Destination.
  implicitEmpty.set_ip_address("");
  Destination optionalEmpty;
  optionalEmpty.set_hostname("");
  const auto a = schema::decode<Destination>(*schema::encode(implicitEmpty));
  const auto b = schema::decode<Destination>(*schema::encode(optionalEmpty));
  // ASSERT stops the test before an empty result would be dereferenced below.
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->has_hostname());
  EXPECT_TRUE(b->has_hostname());
  // messagesEqual takes the presence of hostname into account, not just its empty value, so a and
  // b differ.
  EXPECT_FALSE(schema::messagesEqual(*a, *b));
}

}  // namespace
}  // namespace velk::v1

/*
 * Checks messagesEqual and messageHash against a table of message pairs, each side built afresh by
 * a factory, plus separate tests for hash spread, NaN self-comparison and copies. The pairs cover
 * field order, unknown bytes, presence, oneofs, list order, unrecognised enum numbers, floating
 * zeros and NaN, and type mismatches. Each pair is checked in both argument orders. Equal pairs
 * must also hash alike; unequal pairs may share a hash, so their hashes are not checked.
 */
#include "schema/support/message_equality.h"

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include "schema/support/message_codec.h"
#include "schema/support/testing/hex.h"
#include "velk/macos/v1/capture.pb.h"
#include "velk/v1/observation.pb.h"

namespace velk::schema {
namespace {

using google::protobuf::Message;
using testing::bytesFromHex;

// Two messages built independently, and whether they must compare equal.
struct PairCase {
  // The label SCOPED_TRACE prints when an expectation in the loop fails.
  const char* what;
  // Factories rather than messages, so each loop run gets new, independent objects and each case
  // can use its own message type behind Message.
  std::function<std::unique_ptr<Message>()> left;
  std::function<std::unique_ptr<Message>()> right;
  bool equal;
};

// The filler is copied into the lambda, so the factory can be called any number of times and gives
// an equal message each time.
template <typename T>
std::function<std::unique_ptr<Message>()> build(std::function<void(T&)> fill) {
  return [fill] {
    auto message = std::make_unique<T>();
    fill(*message);
    return message;
  };
}

// A message decoded from hex, so that unknown fields can be placed exactly.
template <typename T>
std::function<std::unique_ptr<Message>()> decoded(const char* hex) {
  // hex is captured as a pointer, so the text must outlive the factory; string literals do.
  return [hex] {
    auto message = decode<T>(bytesFromHex(hex));
    EXPECT_TRUE(message.has_value()) << hex;
    // On a decode failure the expectation records it and an empty T is returned, so the loop still
    // runs and reports the remaining cases.
    return std::make_unique<T>(message.value_or(T()));
  };
}

using v1::ApplicationIdentity;
using v1::ExecutableFacts;
using v1::HostInventory;
using v1::ListeningSocket;
using DoubleValue = google::protobuf::DoubleValue;
using FloatValue = google::protobuf::FloatValue;

// Cases built from hex place unknown records exactly, which setters cannot do. Cases built with
// setters control presence and oneof choice directly.
const PairCase kPairs[] = {
    {"two defaults", build<HostInventory>([](auto&) {}), build<HostInventory>([](auto&) {}), true},
    {"same fields built in another order",
     build<ApplicationIdentity>([](auto& m) {
       // The setters run in the opposite order to the right side. Equality reads fields by
       // descriptor, so call order leaves no trace.
       m.set_stable_id("s");
       m.set_process_id(4);
     }),
     build<ApplicationIdentity>([](auto& m) {
       m.set_process_id(4);
       m.set_stable_id("s");
     }),
     true},
    {"differ only in unknown bytes", decoded<ListeningSocket>("08 01 30 05"),
     decoded<ListeningSocket>("08 01 30 06"), false},
    {"same unknown records in another order", decoded<ListeningSocket>("30 05 38 06"),
     decoded<ListeningSocket>("38 06 30 05"), false},
    {"unknown bytes against none", decoded<ListeningSocket>("08 01 30 05"),
     decoded<ListeningSocket>("08 01"), false},
    {"equal unknown bytes in a nested message", decoded<HostInventory>("6A 04 0A 02 30 01"),
     decoded<HostInventory>("6A 04 0A 02 30 01"), true},
    {"unknown bytes differ only in a nested message", decoded<HostInventory>("6A 04 0A 02 30 01"),
     decoded<HostInventory>("6A 04 0A 02 30 02"), false},
    {"optional number set to 0 against unset",
     build<ApplicationIdentity>([](auto& m) { m.set_process_id(0); }),
     build<ApplicationIdentity>([](auto&) {}), false},
    {"optional text set to empty against unset",
     build<HostInventory>([](auto& m) { m.set_status_detail(""); }),
     build<HostInventory>([](auto&) {}), false},
    {"optional bool set to false against unset",
     build<ExecutableFacts>([](auto& m) { m.set_quarantined(false); }),
     build<ExecutableFacts>([](auto&) {}), false},
    {"message field set to a default against unset",
     build<ExecutableFacts>([](auto& m) { m.mutable_signature(); }),
     build<ExecutableFacts>([](auto&) {}), false},
    {"oneof: two different empty members",
     build<HostInventory>([](auto& m) { m.mutable_launch_items(); }),
     build<HostInventory>([](auto& m) { m.mutable_system_extensions(); }), false},
    {"oneof: the same member with equal values",
     build<HostInventory>([](auto& m) { m.mutable_launch_items()->add_items()->set_identifier("/p"); }),
     build<HostInventory>([](auto& m) { m.mutable_launch_items()->add_items()->set_identifier("/p"); }),
     true},
    {"oneof: the same member with different values",
     build<HostInventory>([](auto& m) { m.mutable_launch_items()->add_items()->set_identifier("/p"); }),
     build<HostInventory>([](auto& m) { m.mutable_launch_items()->add_items()->set_identifier("/q"); }),
     false},
    {"lists in another order",
     build<macos::v1::EnforcementPolicy>([](auto& m) {
       // The same two paths are added in the opposite order below. Lists compare element by
       // element in order, so this pair is unequal.
       m.add_blocked_executable_paths("/a");
       m.add_blocked_executable_paths("/b");
     }),
     build<macos::v1::EnforcementPolicy>([](auto& m) {
       m.add_blocked_executable_paths("/b");
       m.add_blocked_executable_paths("/a");
     }),
     false},
    {"a list that is a prefix of the other",
     build<macos::v1::EnforcementPolicy>([](auto& m) { m.add_blocked_executable_paths("/a"); }),
     build<macos::v1::EnforcementPolicy>([](auto& m) {
       m.add_blocked_executable_paths("/a");
       // The extra empty string makes the list sizes differ, which fieldsEqual rejects before it
       // looks at any element.
       m.add_blocked_executable_paths("");
     }),
     false},
    {"the same unrecognised enum number",
     build<ListeningSocket>([](auto& m) { m.set_transport_protocol(static_cast<v1::TransportProtocol>(7)); }),
     decoded<ListeningSocket>("10 07"), true},
    {"different unrecognised enum numbers",
     build<ListeningSocket>([](auto& m) { m.set_transport_protocol(static_cast<v1::TransportProtocol>(7)); }),
     build<ListeningSocket>([](auto& m) { m.set_transport_protocol(static_cast<v1::TransportProtocol>(-7)); }),
     false},
    {"differ deep inside nested messages",
     build<HostInventory>([](auto& m) {
       // The difference sits several message levels down, so it is found only through the
       // recursion in valuesEqual.
       m.mutable_launch_items()->add_items()->mutable_program()->mutable_signature()->add_entitlement_keys("k");
     }),
     build<HostInventory>([](auto& m) {
       m.mutable_launch_items()->add_items()->mutable_program()->mutable_signature()->add_entitlement_keys("K");
     }),
     false},
    {"double -0.0 and +0.0", build<DoubleValue>([](auto& m) { m.set_value(-0.0); }),
     build<DoubleValue>([](auto& m) { m.set_value(0.0); }), true},
    {"double NaN and NaN",
     build<DoubleValue>([](auto& m) { m.set_value(std::numeric_limits<double>::quiet_NaN()); }),
     build<DoubleValue>([](auto& m) { m.set_value(std::numeric_limits<double>::quiet_NaN()); }), false},
    {"float -0.0 and +0.0", build<FloatValue>([](auto& m) { m.set_value(-0.0F); }),
     build<FloatValue>([](auto& m) { m.set_value(0.0F); }), true},
    {"float 1 and 2", build<FloatValue>([](auto& m) { m.set_value(1.0F); }),
     build<FloatValue>([](auto& m) { m.set_value(2.0F); }), false},
    {"another type with the same field numbers and bytes",
     build<v1::SystemExtension>([](auto& m) { m.set_identifier("x"); }),
     build<v1::InstalledApplication>([](auto& m) { m.set_bundle_path("x"); }), false},
    {"another type, both default", build<macos::v1::EnforcementPolicy>([](auto&) {}),
     build<macos::v1::EnforcementReport>([](auto&) {}), false},
};

TEST(MessageEqualityTest, EqualityAndHashFollowTheValueRules) {
  for (const PairCase& c : kPairs) {
    SCOPED_TRACE(c.what);
    // Each factory is called once per iteration, and both messages are freed when the iteration
    // ends.
    const auto left = c.left();
    const auto right = c.right();
    EXPECT_EQ(messagesEqual(*left, *right), c.equal);
    // Swapping the arguments checks that equality is symmetric for every case.
    EXPECT_EQ(messagesEqual(*right, *left), c.equal);
    if (c.equal) {
      // Equality requires matching hashes, but matching hashes do not imply equality, so only
      // equal pairs are checked here.
      EXPECT_EQ(messageHash(*left), messageHash(*right));
    }
  }
}

TEST(MessageEqualityTest, UnequalValuesOfOneTypeHashApart) {
  // Not required by equality, but a hash that ignores a field would crowd unordered containers.
  const auto a = decode<ListeningSocket>(bytesFromHex("08 01 30 05"));
  const auto b = decode<ListeningSocket>(bytesFromHex("08 01 30 06"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(messageHash(*a), messageHash(*b));
  HostInventory withSockets;
  // Each inventory has a different field set to an empty message. hashMessage feeds each present
  // field's number, so the two streams differ.
  withSockets.mutable_listening_sockets();
  HostInventory withExtensions;
  withExtensions.mutable_system_extensions();
  EXPECT_NE(messageHash(withSockets), messageHash(withExtensions));
  ApplicationIdentity zero;
  zero.set_process_id(0);
  // process_id has explicit presence, so a process_id set to 0 feeds its number and value while
  // the default feeds nothing.
  EXPECT_NE(messageHash(zero), messageHash(ApplicationIdentity()));
}

TEST(MessageEqualityTest, AMessageHoldingNaNIsNotEqualToItselfButOthersAre) {
  DoubleValue nan;
  nan.set_value(std::nan(""));
  // The same object on both sides still compares unequal, because the NaN fails == and
  // messagesEqual takes no identity shortcut.
  EXPECT_FALSE(messagesEqual(nan, nan));
  HostInventory inventory;
  inventory.mutable_launch_items()->add_items();
  // With no NaN inside, the same object compares equal to itself.
  EXPECT_TRUE(messagesEqual(inventory, inventory));
}

TEST(MessageEqualityTest, ACopyEqualsItsSourceAndChangingItDoesNot) {
  macos::v1::CapturedFlowEvent event;
  event.set_id("flow");
  event.mutable_source_process()->set_executable_path("/bin/x");
  // The unknown record makes the unknown bytes take part in the comparison of the copy with its
  // source.
  ASSERT_TRUE(decodeInto(bytesFromHex("70 01"), event));  // an unknown record
  macos::v1::CapturedFlowEvent copy = event;
  EXPECT_TRUE(messagesEqual(copy, event));
  EXPECT_EQ(messageHash(copy), messageHash(event));
  // Changing a nested field of the copy makes the two unequal. The following check shows that the
  // source's nested message kept its old path.
  copy.mutable_source_process()->set_executable_path("/bin/y");
  EXPECT_FALSE(messagesEqual(copy, event));
  EXPECT_EQ(event.source_process().executable_path(), "/bin/x");
}

}  // namespace
}  // namespace velk::schema

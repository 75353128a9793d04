#pragma once

// Test helpers for tables of message cases: a message as built, the bytes it must decode from and
// encode to, and pairs of messages that must or must not compare equal.

#include <memory>
#include <string>

#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include "schema/support/message_codec.h"
#include "schema/support/message_equality.h"
#include "schema/support/testing/hex.h"

namespace velk::schema::testing {

using MessagePtr = std::shared_ptr<const google::protobuf::Message>;

// A message of type T from text-format fields, so that tables read like the schema.
template <typename T>
MessagePtr fromText(const std::string& fields) {
  auto message = std::make_shared<T>();
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(fields, message.get())) << fields;
  return message;
}

// A message of type T filled in code, for values text cannot state (unknown fields, -0.0, NaN).
template <typename T, typename Fill>
MessagePtr filled(Fill fill) {
  auto message = std::make_shared<T>();
  fill(*message);
  return message;
}

// The retained unknown fields of a message, to place records exactly.
inline google::protobuf::UnknownFieldSet& unknownFields(google::protobuf::Message& message) {
  return *message.GetReflection()->MutableUnknownFields(&message);
}

// `in` decodes to `message`, and `message` encodes to `out` (to `in` when `out` is null).
struct WireCase {
  const char* what;
  MessagePtr message;
  const char* in;
  const char* out = nullptr;
};

inline std::string encodedHex(const google::protobuf::Message& message) {
  const auto bytes = encode(message);
  return bytes ? hexOf(*bytes) : "<encoding failed>";
}

inline void expectWireCase(const WireCase& c) {
  SCOPED_TRACE(c.what);
  const std::string out = hexOf(bytesFromHex(c.out != nullptr ? c.out : c.in));
  EXPECT_EQ(encodedHex(*c.message), out);
  const std::unique_ptr<google::protobuf::Message> decoded(c.message->New());
  ASSERT_TRUE(decodeInto(bytesFromHex(c.in), *decoded));
  EXPECT_TRUE(messagesEqual(*decoded, *c.message)) << "decoded from " << c.in;
  EXPECT_EQ(encodedHex(*decoded), out);
}

struct EqualityCase {
  const char* what;
  MessagePtr left;
  MessagePtr right;
  bool equal;
};

inline void expectEqualityCase(const EqualityCase& c) {
  SCOPED_TRACE(c.what);
  EXPECT_EQ(messagesEqual(*c.left, *c.right), c.equal);
  EXPECT_EQ(messagesEqual(*c.right, *c.left), c.equal);
  if (c.equal) {
    EXPECT_EQ(messageHash(*c.left), messageHash(*c.right));
  }
}

}  // namespace velk::schema::testing

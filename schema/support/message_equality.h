#pragma once

// Value equality and hashing of any generated message type, through reflection.
//
// Equality: implicit-presence fields by value, explicit presence set/unset first, enums by
// number, floats and doubles numerically (NaN unequal to itself, -0 equal to +0), lists in order,
// oneofs by member and value, nested messages recursively, and the retained unknown-field bytes
// byte for byte and in order. Messages of different types are never equal, even when their field
// numbers and bytes coincide. The hash agrees: equal messages hash alike. Safe on any thread.

#include <cstddef>

#include <google/protobuf/message.h>

namespace velk::schema {

bool messagesEqual(const google::protobuf::Message& a, const google::protobuf::Message& b);

// For in-memory use only: not stable across builds or processes.
std::size_t messageHash(const google::protobuf::Message& message);

// Function objects for unordered containers of messages.
struct MessageEqual {
  bool operator()(const google::protobuf::Message& a, const google::protobuf::Message& b) const {
    return messagesEqual(a, b);
  }
};

struct MessageHash {
  std::size_t operator()(const google::protobuf::Message& message) const {
    return messageHash(message);
  }
};

}  // namespace velk::schema

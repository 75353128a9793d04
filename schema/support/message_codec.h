#pragma once

// Binary encoding and decoding of any generated message type.
//
// Encoding uses the runtime's default options. Decoding merges the buffer into a new default
// message, keeps unknown fields (wrong-wire-type records included) and limits nesting to
// kMaxNestingDepth. Neither ever throws; a failure is std::nullopt, and a failed decode logs
// nothing. Safe on any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <google/protobuf/message.h>

namespace velk::schema {

inline constexpr int kMaxNestingDepth = 100;

// The message's wire encoding, or nothing when it would reach the wire format's 2 GiB limit.
std::optional<std::vector<std::uint8_t>> encode(const google::protobuf::Message& message);

// Merges `bytes` into `message` (which the caller gives as a default value). Returns false when
// the buffer is truncated or malformed, a text field is not valid UTF-8, or nesting goes beyond
// kMaxNestingDepth; `message` is then in an unspecified state and must be discarded.
bool decodeInto(std::span<const std::uint8_t> bytes, google::protobuf::Message& message);

// The decoded message, or nothing when the buffer does not decode (never a partial message).
template <typename T>
std::optional<T> decode(std::span<const std::uint8_t> bytes) {
  T message;
  if (!decodeInto(bytes, message)) return std::nullopt;
  return message;
}

}  // namespace velk::schema

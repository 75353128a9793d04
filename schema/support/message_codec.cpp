/*
 * Wraps the protobuf runtime's serialize and parse calls with size checks against the int sizes
 * its array APIs take, a nesting limit and a quieted log while decoding.
 */
#include "schema/support/message_codec.h"

#include <climits>

#include <google/protobuf/io/coded_stream.h>

#include "schema/support/protobuf_log.h"

namespace velk::schema {

std::optional<std::vector<std::uint8_t>> encode(const google::protobuf::Message& message) {
  installProtobufLogHandler();
  const std::size_t size = message.ByteSizeLong();
  if (size > static_cast<std::size_t>(INT_MAX) - 1) return std::nullopt;
  std::vector<std::uint8_t> bytes(size);
  if (size > 0 && !message.SerializeToArray(bytes.data(), static_cast<int>(size))) {
    return std::nullopt;
  }
  return bytes;
}

bool decodeInto(std::span<const std::uint8_t> bytes, google::protobuf::Message& message) {
  installProtobufLogHandler();
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return false;
  google::protobuf::io::CodedInputStream input(bytes.data(), static_cast<int>(bytes.size()));
  input.SetRecursionLimit(kMaxNestingDepth);
  const QuietProtobufLog quiet;
  // ConsumedEntireMessage is false when parsing stopped at an end-group tag with no group open, so
  // such a stray tag fails the decode.
  return message.MergeFromCodedStream(&input) && input.ConsumedEntireMessage();
}

}  // namespace velk::schema

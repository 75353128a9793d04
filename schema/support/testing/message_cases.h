#pragma once

// Table-driven wire tests for message types: (message as built, exact bytes) and (bytes, decoded
// fields or failure, bytes written back).

#include <functional>
#include <memory>

#include <google/protobuf/message.h>

namespace velk::schema::testing {

using MessageFactory = std::function<std::unique_ptr<google::protobuf::Message>()>;
using MessageCheck = std::function<void(const google::protobuf::Message&)>;

// A message of type T filled by `fill`.
template <typename T>
MessageFactory built(std::function<void(T&)> fill) {
  return [fill] {
    auto message = std::make_unique<T>();
    fill(*message);
    return message;
  };
}

// Expectations on a decoded message of type T.
template <typename T>
MessageCheck fields(std::function<void(const T&)> check) {
  return [check](const google::protobuf::Message& message) {
    check(dynamic_cast<const T&>(message));
  };
}

struct EncodeCase {
  const char* what;
  MessageFactory build;
  const char* hex;  // the exact encoding
};

// The built message encodes to exactly `hex`, and `hex` decodes to a message equal to it.
void expectEncodeCase(const EncodeCase& c);

struct DecodeCase {
  const char* what;
  const google::protobuf::Message& prototype;  // the type to decode as
  const char* hex;
  MessageCheck check;     // empty: the decode must fail
  const char* rewritten;  // what the decoded message encodes to (ignored on failure)
};

void expectDecodeCase(const DecodeCase& c);

}  // namespace velk::schema::testing

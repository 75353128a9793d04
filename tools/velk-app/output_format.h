// How velk-app prints what the services send: protobuf's text form for a person, or one JSON
// object per line (libprotobuf's JSON printer) for scripts.
#pragma once

#include <google/protobuf/message.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace velk::tools {

enum class OutputFormat { kText, kJson };

// What a line holds: its heading in the text form and its key in the JSON form.
struct Heading {
  std::string_view text;  // "flow event"
  std::string_view key;   // "flowEvent"
};

// Text forms keep UTF-8 text as it is (a path reads "/opt/sléep", not with octal escapes); only
// bytes that are not UTF-8, and control characters, are escaped.

// One line without its newline: "HEADING: TEXT FORM" (the text form on one line), or
// {"KEY":OBJECT}.
std::string messageLine(OutputFormat format, Heading heading,
                        const google::protobuf::Message& message);
// The text form of a message over several lines, ending with a newline.
std::string multiLineText(const google::protobuf::Message& message);
// A message whose bytes did not decode: "HEADING: N undecodable bytes", or
// {"KEY":null,"undecodableBytes":N}.
std::string undecodableLine(OutputFormat format, Heading heading, std::size_t size);
// An answer of a service, one of a few fixed words: "HEADING: ANSWER", or {"KEY":"ANSWER"}.
std::string answerLine(OutputFormat format, Heading heading, std::string_view answer);

}  // namespace velk::tools

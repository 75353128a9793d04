/*
 * Turns a protobuf message, a service's one-word answer or a count of bytes that did not decode
 * into one printable line, either protobuf's text form behind a heading or a single JSON object
 * keyed by the heading's key. messageLine, undecodableLine and answerLine all branch on the same
 * OutputFormat, so one run prints all its lines in one form; multiLineText is the only one that
 * spans several lines and has no JSON form.
 */
#include "tools/velk-app/output_format.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>

namespace velk::tools {

std::string messageLine(OutputFormat format, Heading heading,
                        const google::protobuf::Message& message) {
  std::string text;
  if (format == OutputFormat::kJson) {
    google::protobuf::util::JsonPrintOptions options;  // one line, no whitespace
    // When the JSON printer fails, the message's place holds null, as in {"flowEvent":null}, so
    // the line stays one parseable JSON object.
    if (!google::protobuf::util::MessageToJsonString(message, &text, options).ok()) text = "null";
    return "{\"" + std::string(heading.key) + "\":" + text + "}";
  }
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetUseUtf8StringEscaping(true);
  // Single-line mode leaves a space after the last field, which the next line trims, so "flow
  // event: pid: 7 " ends as "flow event: pid: 7".
  printer.PrintToString(message, &text);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return std::string(heading.text) + ": " + text;
}

std::string multiLineText(const google::protobuf::Message& message) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetUseUtf8StringEscaping(true);
  std::string text;
  printer.PrintToString(message, &text);
  return text;
}

std::string undecodableLine(OutputFormat format, Heading heading, std::size_t size) {
  if (format == OutputFormat::kJson) {
    return "{\"" + std::string(heading.key) + "\":null,\"undecodableBytes\":" +
           std::to_string(size) + "}";
  }
  return std::string(heading.text) + ": " + std::to_string(size) + " undecodable bytes";
}

std::string answerLine(OutputFormat format, Heading heading, std::string_view answer) {
  if (format == OutputFormat::kJson) {
    // The answer goes in unescaped, so it must be one of the fixed words (such as YES or NO) that
    // needs no JSON escaping.
    return "{\"" + std::string(heading.key) + "\":\"" + std::string(answer) + "\"}";
  }
  return std::string(heading.text) + ": " + std::string(answer);
}

}  // namespace velk::tools

#pragma once

// The text protocol between the layer's flow source (the system side of a content filter) and
// the extension process: one request per line, one response line for each.
//
//   start                              -> started | error DOMAIN CODE
//   stop REASON                        -> stopped
//   flow FIELDS                        -> allow report=0|1 frequency=N | drop
//   report event=N out=N in=N FIELDS   -> ok        (FIELDS may be the single word noflow)
//   anything else                      -> invalid
//
// FIELDS are key=value words: id=UUID (required), socket=0|1 (default 1), direction=N,
// app=HEX and process=HEX (audit tokens), host=TEXT and port=TEXT (the remote endpoint, both
// forms of it), hostname=TEXT, protocol=N. Texts are percent-encoded: every byte that is not a
// printable ASCII character other than "%" and "=", or is a blank, is written as %XX.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/network_extension/ne_filter_data_provider.h"

namespace platform {

struct FlowSourceStart {};
struct FlowSourceStop {
  NEProviderStopReason reason = NEProviderStopReasonNone;
};
struct FlowSourceNewFlow {
  std::shared_ptr<const NEFilterFlow> flow;
};
struct FlowSourceReport {
  NEFilterReport report;
};
using FlowSourceRequest =
    std::variant<FlowSourceStart, FlowSourceStop, FlowSourceNewFlow, FlowSourceReport>;

// Nothing for a line that is not a well-formed request; then `why`, when given, says in words
// what is wrong with it (one short phrase, for the person who wrote the line).
std::optional<FlowSourceRequest> parseFlowSourceRequest(std::string_view line,
                                                        std::string* why = nullptr);
// The line (without its newline) for a request. Only socket flows keep their endpoint: the host
// and port texts of remoteEndpoint when it is an NWHostEndpoint.
std::string formatFlowSourceRequest(const FlowSourceRequest& request);

std::string formatVerdict(const NEFilterNewFlowVerdict& verdict);

}  // namespace platform

#pragma once

// Turning a flow the filter sees into the event the container application receives.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "filter/source_process_resolver.h"
#include "platform/network_extension/ne_filter_flow.h"
#include "velk/macos/v1/capture.pb.h"

namespace velk::filter {

// The identity as the event carries it: the signature's path before the process table's. The
// texts move into the message.
velk::macos::v1::CapturedProcessIdentity capturedIdentity(
    SourceProcessResolver::ResolvedProcess process);
// The same, written into a fresh message (which may live on an arena).
void writeCapturedIdentity(velk::macos::v1::CapturedProcessIdentity& identity,
                           SourceProcessResolver::ResolvedProcess process);

// The remote side of a socket flow as a host endpoint: from the Network framework's endpoint when
// the reported release is 15.0 or later, else from NetworkExtension's own. Nothing when that
// endpoint is absent or is not a host (or address) and a port.
std::shared_ptr<const platform::NWHostEndpoint> remoteHostEndpoint(
    const platform::NEFilterSocketFlow& flow);

// An optional "+" or "-", then one or more ASCII digits and nothing else, within the signed
// 64-bit range; nothing otherwise.
std::optional<std::int64_t> parseSignedDecimal(std::string_view text);

using ResolveIdentity =
    std::function<SourceProcessResolver::ResolvedProcess(std::span<const std::uint8_t> auditToken)>;

// The event for one flow, or nothing when the flow yields none: it is not a socket flow, or its
// remote endpoint is not a host with a port that reads as a decimal number. `resolve` is asked
// for the identity behind the process token (or the application token when the flow has no
// process token) and is not called when the flow has neither.
std::optional<velk::macos::v1::CapturedFlowEvent> makeCapturedFlowEvent(
    const platform::NEFilterFlow& flow, std::int64_t bytesSent, std::int64_t bytesReceived,
    velk::v1::FlowEventKind kind, const ResolveIdentity& resolve,
    std::chrono::system_clock::time_point now);
// The same, written into a fresh message (which may live on an arena, so that building it
// allocates little); false, with the message partly written, when the flow yields no event.
bool writeCapturedFlowEvent(velk::macos::v1::CapturedFlowEvent& event,
                            const platform::NEFilterFlow& flow, std::int64_t bytesSent,
                            std::int64_t bytesReceived, velk::v1::FlowEventKind kind,
                            const ResolveIdentity& resolve,
                            std::chrono::system_clock::time_point now);

}  // namespace velk::filter

/*
 * Turns a filter flow into a CapturedFlowEvent message. The flow must be a socket flow with a
 * remote host endpoint and a decimal port. Only then are the identifier, timestamp, audit tokens,
 * resolved source process, address, protocol, direction and byte counts filled in. The remote
 * endpoint comes from the flow endpoint on release 15 and later, and from the older endpoint type
 * before that. makeCapturedFlowEvent wraps writeCapturedFlowEvent, which fills a caller's message
 * in place and reports whether the flow qualified.
 */
#include "filter/captured_flow_event.h"

#include <netinet/in.h>

#include <limits>

#include "filter/unix_milliseconds.h"
#include "platform/foundation/ns_process_info.h"

namespace velk::filter {
namespace {

constexpr platform::NSOperatingSystemVersion kFlowEndpointRelease{15, 0, 0};

std::uint64_t nonNegative(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

std::uint32_t clampedPort(std::int64_t value) {
  if (value < 0) return 0;
  // Values above the 32-bit range become its maximum instead of wrapping, so a parsed 5000000000
  // gives 4294967295.
  if (value > std::numeric_limits<std::uint32_t>::max()) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(value);
}

std::shared_ptr<const platform::NWHostEndpoint> fromFlowEndpoint(
    const platform::nw_endpoint_t& endpoint) {
  std::optional<std::string> host;
  // Only host and address endpoints give a host text. Any other kind yields no endpoint, and so no
  // event.
  switch (platform::nw_endpoint_get_type(endpoint)) {
    case platform::nw_endpoint_type_host:
      host = platform::nw_endpoint_get_hostname(endpoint);
      break;
    case platform::nw_endpoint_type_address:
      host = platform::nw_endpoint_copy_address_string(endpoint);
      break;
    default:
      return nullptr;
  }
  const auto port = platform::nw_endpoint_copy_port_string(endpoint);
  if (!host || !port) return nullptr;
  return platform::NWHostEndpoint::endpointWithHostname(std::move(*host), *port);
}

}  // namespace

void writeCapturedIdentity(velk::macos::v1::CapturedProcessIdentity& identity,
                           SourceProcessResolver::ResolvedProcess process) {
  // The flag is true exactly when the signed path was found. The path found by process ID is used
  // only without it.
  identity.set_identified_by_audit_token(process.path.signedPath.has_value());
  if (process.path.signedPath) {
    identity.set_executable_path(std::move(*process.path.signedPath));
  } else if (process.path.byProcessID) {
    identity.set_executable_path(std::move(*process.path.byProcessID));
  }
  if (process.processName) identity.set_process_name(std::move(*process.processName));
  if (process.signingIdentifier) {
    identity.set_signing_identifier(std::move(*process.signingIdentifier));
  }
  if (process.teamIdentifier) identity.set_team_identifier(std::move(*process.teamIdentifier));
  identity.set_signing_status(process.signingStatus);
}

velk::macos::v1::CapturedProcessIdentity capturedIdentity(
    SourceProcessResolver::ResolvedProcess process) {
  velk::macos::v1::CapturedProcessIdentity identity;
  writeCapturedIdentity(identity, std::move(process));
  return identity;
}

std::shared_ptr<const platform::NWHostEndpoint> remoteHostEndpoint(
    const platform::NEFilterSocketFlow& flow) {
  if (platform::NSProcessInfo::processInfo().isOperatingSystemAtLeastVersion(
          kFlowEndpointRelease)) {
    return fromFlowEndpoint(flow.remoteFlowEndpoint());
  }
  // Before that release, the cast gives null unless the endpoint is a host endpoint, and a null
  // endpoint drops the event.
  return std::dynamic_pointer_cast<const platform::NWHostEndpoint>(flow.remoteEndpoint());
}

std::optional<std::int64_t> parseSignedDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated toward the negative end, which holds one more value than the positive one.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Before multiplying, value must be at least (kMin + digit) / 10 so that value * 10 - digit
    // stays in range. Division rounds toward zero, which makes the bound exact for these negative
    // numbers. For "9223372036854775808" the last step lands exactly on kMin.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // Negating kMin would overflow, so "9223372036854775808" without a minus sign is refused here.
  if (value == kMin) return std::nullopt;
  return -value;
}

bool writeCapturedFlowEvent(velk::macos::v1::CapturedFlowEvent& event,
                            const platform::NEFilterFlow& flow, std::int64_t bytesSent,
                            std::int64_t bytesReceived, velk::v1::FlowEventKind kind,
                            const ResolveIdentity& resolve,
                            std::chrono::system_clock::time_point now) {
  const auto* socketFlow = dynamic_cast<const platform::NEFilterSocketFlow*>(&flow);
  if (socketFlow == nullptr) return false;
  const auto endpoint = remoteHostEndpoint(*socketFlow);
  if (endpoint == nullptr || endpoint->port().empty()) return false;
  const auto port = parseSignedDecimal(endpoint->port());
  // Every check that can fail comes before the first write, so a false result leaves the caller's
  // message untouched.
  if (!port) return false;

  event.set_id(flow.identifier().UUIDString());
  event.set_timestamp_unix_ms(unixMilliseconds(now));
  const auto& appToken = flow.sourceAppAuditToken();
  const auto& processToken = flow.sourceProcessAuditToken();
  if (appToken) event.set_source_app_audit_token(appToken->data(), appToken->size());
  if (processToken) {
    event.set_source_process_audit_token(processToken->data(), processToken->size());
  }
  // The process token is preferred, with the application's token as the fallback. With neither
  // token, no source process is written.
  if (const auto& token = processToken ? processToken : appToken) {
    writeCapturedIdentity(*event.mutable_source_process(), resolve(*token));
  }
  if (socketFlow->remoteHostname()) event.set_remote_hostname(*socketFlow->remoteHostname());
  event.set_remote_address(endpoint->hostname());
  event.set_remote_port(clampedPort(*port));
  // Any protocol other than UDP is reported as TCP, and any direction other than inbound as
  // outbound.
  event.set_transport_protocol(socketFlow->socketProtocol() == IPPROTO_UDP
                                   ? velk::v1::TRANSPORT_PROTOCOL_UDP
                                   : velk::v1::TRANSPORT_PROTOCOL_TCP);
  event.set_direction(flow.direction() == platform::NETrafficDirectionInbound
                          ? velk::v1::FLOW_DIRECTION_INBOUND
                          : velk::v1::FLOW_DIRECTION_OUTBOUND);
  // Negative counts become 0, since the fields are unsigned.
  event.set_bytes_sent(nonNegative(bytesSent));
  event.set_bytes_received(nonNegative(bytesReceived));
  event.set_event_kind(kind);
  return true;
}

std::optional<velk::macos::v1::CapturedFlowEvent> makeCapturedFlowEvent(
    const platform::NEFilterFlow& flow, std::int64_t bytesSent, std::int64_t bytesReceived,
    velk::v1::FlowEventKind kind, const ResolveIdentity& resolve,
    std::chrono::system_clock::time_point now) {
  velk::macos::v1::CapturedFlowEvent event;
  if (!writeCapturedFlowEvent(event, flow, bytesSent, bytesReceived, kind, resolve, now)) {
    return std::nullopt;
  }
  return event;
}

}  // namespace velk::filter

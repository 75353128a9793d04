/*
 * Checks how a filter flow becomes a CapturedFlowEvent. Flows are assembled with
 * SocketFlowBuilder, the reported OS release is pinned with ScopedOperatingSystemVersion, and a
 * RecordingResolver answers identity lookups so each test can see which audit token was resolved
 * and how often. Table-driven cases cover token choice, port text parsing and clamping, endpoint
 * choice by release, protocol and direction mapping, and which path the identity prefers. The last
 * test spawns a real signed program, so the resolver, the platform layer and the message codec run
 * together on ill-formed text.
 */
#include "filter/captured_flow_event.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "filter/unix_milliseconds.h"
#include "platform/foundation/ns_process_info.h"
#include "platform/network_extension/testing/flow_builder.h"
#include "platform/security/linux_security_backend.h"
#include "platform/security/security_backend.h"
#include "platform/security/testing/test_pki.h"
#include "platform/system/libproc.h"
#include "schema/support/message_codec.h"

// Declared for posix_spawn below, which passes the current environment on to the spawned program.
extern char** environ;

namespace velk::filter {
namespace {

using platform::testing::SocketFlowBuilder;
using velk::macos::v1::CapturedFlowEvent;
using velk::macos::v1::CapturedProcessIdentity;
using Bytes = std::vector<std::uint8_t>;
using ResolvedProcess = SourceProcessResolver::ResolvedProcess;

// 14.6 is below 15.0, so under kSonoma the remote side is read from NetworkExtension's own
// endpoint, while kSequoia selects the Network framework endpoint.
constexpr platform::NSOperatingSystemVersion kSonoma{14, 6, 0};
constexpr platform::NSOperatingSystemVersion kSequoia{15, 0, 0};

// Different fill bytes keep the two tokens apart: RecordingResolver names its path after the first
// byte, so 0xA1 gives "/signed/161" and 0xB2 gives "/signed/178".
const Bytes kAppToken(32, 0xA1);
const Bytes kProcessToken(32, 0xB2);

// Answers every token with a process named after the token's first byte and records the asks.
struct RecordingResolver {
  // Every token passed in, in call order; tests check its size to count calls and its front to see
  // which token was chosen.
  std::vector<Bytes> asked;
  ResolvedProcess operator()(std::span<const std::uint8_t> token) {
    asked.emplace_back(token.begin(), token.end());
    ResolvedProcess process;
    process.path.signedPath = "/signed/" + std::to_string(token.empty() ? 0 : token[0]);
    process.processName = "name";
    process.signingStatus = velk::v1::SIGNING_STATUS_TRUSTED;
    return process;
  }
};

// std::ref makes the std::function call the caller's RecordingResolver rather than a copy, so its
// asked list records every lookup.
std::optional<CapturedFlowEvent> eventFor(
    const platform::NEFilterFlow& flow, RecordingResolver& resolver, std::int64_t sent = 0,
    std::int64_t received = 0, velk::v1::FlowEventKind kind = velk::v1::FLOW_EVENT_KIND_OPENED) {
  return makeCapturedFlowEvent(flow, sent, received, kind, std::ref(resolver),
                               std::chrono::system_clock::now());
}

// Compares whole serialized messages, so a missing field, an extra field or a wrong value all fail
// the test.
TEST(CapturedFlowEventTest, FillsEveryFieldFromTheFlow) {
  const platform::ScopedOperatingSystemVersion release(kSequoia);
  const auto identifier =
      platform::NSUUID::initWithUUIDString("0a1b2c3d-4e5f-6789-abcd-ef0123456789").value();
  const auto flow = SocketFlowBuilder()
                        .identifier(identifier)
                        .direction(platform::NETrafficDirectionInbound)
                        .appToken(kAppToken)
                        .processToken(kProcessToken)
                        .remote("2001:db8:0::5", "8443")
                        .remoteHostname("")
                        .socketProtocol(IPPROTO_UDP)
                        .build();
  RecordingResolver resolver;
  // 1'700'000'000'123'999 µs is 1'700'000'000'123 ms plus 999 µs; the expected timestamp drops the
  // leftover microseconds.
  const auto now =
      std::chrono::system_clock::time_point(std::chrono::microseconds(1'700'000'000'123'999));
  const auto event = makeCapturedFlowEvent(*flow, 1500, -3, velk::v1::FLOW_EVENT_KIND_STATISTICS,
                                           std::ref(resolver), now);
  ASSERT_TRUE(event);

  CapturedFlowEvent expected;
  // The identifier was built from lowercase text, but the event carries the UUID's uppercase
  // string.
  expected.set_id("0A1B2C3D-4E5F-6789-ABCD-EF0123456789");
  expected.set_timestamp_unix_ms(1'700'000'000'123);
  expected.set_source_app_audit_token(std::string(kAppToken.begin(), kAppToken.end()));
  expected.set_source_process_audit_token(std::string(kProcessToken.begin(), kProcessToken.end()));
  expected.set_remote_hostname("");  // set although empty
  // "2001:db8:0::5" comes back in its shorter form, with the zero group folded into "::".
  expected.set_remote_address("2001:db8::5");
  expected.set_remote_port(8443);
  expected.set_transport_protocol(velk::v1::TRANSPORT_PROTOCOL_UDP);
  expected.set_direction(velk::v1::FLOW_DIRECTION_INBOUND);
  expected.set_bytes_sent(1500);
  expected.set_bytes_received(0);  // a negative count
  expected.set_event_kind(velk::v1::FLOW_EVENT_KIND_STATISTICS);
  *expected.mutable_source_process() = capturedIdentity(resolver(kProcessToken));
  // Building the expected identity calls the resolver a second time, so asked ends up holding two
  // entries; only the first one, from makeCapturedFlowEvent, is checked.
  EXPECT_EQ(event->SerializeAsString(), expected.SerializeAsString());
  EXPECT_EQ(resolver.asked.front(), kProcessToken) << "the process token is the one resolved";
}

// The process token wins when both tokens are present, and the application token is used when it
// is the only one. With neither token the resolver is never called and source_process stays unset.
TEST(CapturedFlowEventTest, IdentityComesFromTheProcessTokenElseTheApplicationToken) {
  struct Case {
    const char* what;
    std::optional<Bytes> app, process;
    std::optional<std::string> identityPath;  // nothing: no source_process
  };
  const std::vector<Case> cases = {
      {"both", kAppToken, kProcessToken, "/signed/178"},
      {"application only", kAppToken, std::nullopt, "/signed/161"},
      {"process only", std::nullopt, kProcessToken, "/signed/178"},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
  };
  // A fresh builder and resolver for each case keep one case's asks out of the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SocketFlowBuilder builder;
    if (c.app) builder.appToken(*c.app);
    if (c.process) builder.processToken(*c.process);
    RecordingResolver resolver;
    const auto event = eventFor(*builder.build(), resolver);
    ASSERT_TRUE(event);
    // Both token fields are copied as raw bytes whether or not an identity is resolved; an absent
    // token reads as the empty string.
    EXPECT_EQ(event->source_app_audit_token(),
              c.app ? std::string(c.app->begin(), c.app->end()) : "");
    EXPECT_EQ(event->source_process_audit_token(),
              c.process ? std::string(c.process->begin(), c.process->end()) : "");
    EXPECT_EQ(event->has_source_process(), c.identityPath.has_value());
    if (c.identityPath) {
      EXPECT_EQ(event->source_process().executable_path(), *c.identityPath);
    }
    EXPECT_EQ(resolver.asked.size(), c.identityPath ? 1u : 0u);
  }
}

// Under 14.x the port is whatever text the host endpoint carries. Text that parses as a signed
// 64-bit decimal gives an event with the value clamped to 0…4294967295; anything else gives no
// event.
TEST(CapturedFlowEventTest, PortTextsAreReadAsSignedDecimalAndClamped) {
  // Before 15.0 the flow's NWHostEndpoint carries the port as any text.
  const platform::ScopedOperatingSystemVersion release(kSonoma);
  struct Case {
    const char* port;
    std::optional<std::uint32_t> remotePort;  // nothing: no event
  };
  // "-1" is clamped up to 0, and "9223372036854775807", the largest int64, is clamped down to
  // 4294967295. "9223372036854775808" lies one past that range and fails to parse. Spaces,
  // trailing letters and a bare sign are also rejected.
  const Case cases[] = {
      {"443", 443},
      {"+443", 443},
      {"-1", 0},
      {"-9223372036854775808", 0},
      {"4294967295", 4294967295u},
      {"4294967296", 4294967295u},
      {"9223372036854775807", 4294967295u},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"44 3", std::nullopt},
      {" 443", std::nullopt},
      {"443a", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    RecordingResolver resolver;
    const auto flow =
        SocketFlowBuilder()
            .remoteEndpoint(platform::NWHostEndpoint::endpointWithHostname("h", c.port))
            .build();
    const auto event = eventFor(*flow, resolver);
    ASSERT_EQ(event.has_value(), c.remotePort.has_value());
    if (event) {
      EXPECT_EQ(event->remote_port(), *c.remotePort);
    }
  }
}

// On 15.0 only the Network framework endpoint decides, even when an old-style host endpoint is
// also set; before 15.0 only the NetworkExtension endpoint counts. A URL, a Bonjour service or a
// missing endpoint yields no event.
TEST(CapturedFlowEventTest, RemoteEndpointIsReadTheWayTheReportedReleaseSupports) {
  const auto hostPort = platform::NWHostEndpoint::endpointWithHostname("old.example", "80");
  const auto bonjour =
      platform::NWBonjourServiceEndpoint::endpointWithName("p", "_ipp._tcp", "local");
  const auto flowHost = platform::nw_endpoint_create_host("new.example", "443");
  const auto flowAddress = platform::nw_endpoint_create_host("192.0.2.9", "53");
  const auto flowURL = platform::nw_endpoint_create_url("https://new.example/");
  struct Case {
    const char* what;
    platform::NSOperatingSystemVersion release;
    std::shared_ptr<const platform::NWEndpoint> remoteEndpoint;
    platform::nw_endpoint_t remoteFlowEndpoint;
    const char* address;  // nullptr: no event
  };
  const Case cases[] = {
      {"15: host and port", kSequoia, hostPort, flowHost, "new.example"},
      {"15: address and port", kSequoia, nullptr, flowAddress, "192.0.2.9"},
      {"15: a URL, even with a host endpoint of the old kind", kSequoia, hostPort, flowURL,
       nullptr},
      {"15: no flow endpoint", kSequoia, hostPort, nullptr, nullptr},
      {"14: host endpoint", kSonoma, hostPort, flowURL, "old.example"},
      {"14: Bonjour service", kSonoma, bonjour, flowHost, nullptr},
      {"14: no endpoint", kSonoma, nullptr, flowHost, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const platform::ScopedOperatingSystemVersion release(c.release);
    const auto flow = SocketFlowBuilder()
                          .remoteEndpoint(c.remoteEndpoint)
                          .remoteFlowEndpoint(c.remoteFlowEndpoint)
                          .build();
    RecordingResolver resolver;
    const auto event = eventFor(*flow, resolver);
    ASSERT_EQ(event.has_value(), c.address != nullptr);
    if (event) {
      EXPECT_EQ(event->remote_address(), c.address);
    }
  }

  // A non-socket flow that carries a process token still returns nothing without a lookup, so
  // identity is resolved only once the flow is known to give an event.
  RecordingResolver resolver;
  EXPECT_EQ(eventFor(*platform::testing::makeNonSocketFlow(kProcessToken), resolver), std::nullopt);
  EXPECT_TRUE(resolver.asked.empty()) << "a flow without an event resolves nothing";
}

// Only UDP maps to UDP and only inbound maps to inbound. Every other protocol number, including 0
// and ICMP, reads as TCP. Every other direction, including Any and the out-of-range value 7, reads
// as outbound.
TEST(CapturedFlowEventTest, MapsProtocolAndDirectionValues) {
  struct Case {
    int socketProtocol;
    platform::NETrafficDirection direction;
    velk::v1::TransportProtocol transport;
    velk::v1::FlowDirection flowDirection;
  };
  const Case cases[] = {
      {IPPROTO_TCP, platform::NETrafficDirectionAny, velk::v1::TRANSPORT_PROTOCOL_TCP,
       velk::v1::FLOW_DIRECTION_OUTBOUND},
      {0, platform::NETrafficDirectionOutbound, velk::v1::TRANSPORT_PROTOCOL_TCP,
       velk::v1::FLOW_DIRECTION_OUTBOUND},
      {IPPROTO_UDP, platform::NETrafficDirectionInbound, velk::v1::TRANSPORT_PROTOCOL_UDP,
       velk::v1::FLOW_DIRECTION_INBOUND},
      {IPPROTO_ICMP, static_cast<platform::NETrafficDirection>(7), velk::v1::TRANSPORT_PROTOCOL_TCP,
       velk::v1::FLOW_DIRECTION_OUTBOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.socketProtocol);
    RecordingResolver resolver;
    const auto event = eventFor(
        *SocketFlowBuilder().socketProtocol(c.socketProtocol).direction(c.direction).build(),
        resolver);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->transport_protocol(), c.transport);
    EXPECT_EQ(event->direction(), c.flowDirection);
  }
}

// A process-table path and a signature path each land in executable_path, and the other fields
// carry over. isVelk set to true appears as identified_by_audit_token.
TEST(CapturedFlowEventTest, IdentityPrefersTheSignaturePath) {
  ResolvedProcess byPID;
  byPID.path.byProcessID = "/proc/path";
  byPID.signingStatus = velk::v1::SIGNING_STATUS_UNSIGNED;
  ResolvedProcess bySignature;
  bySignature.path.signedPath = "/signed/path";
  bySignature.processName = "tool";
  bySignature.signingIdentifier = "com.example.tool";
  bySignature.teamIdentifier = "ABCDE12345";
  bySignature.signingStatus = velk::v1::SIGNING_STATUS_TRUSTED;
  bySignature.isVelk = true;

  CapturedProcessIdentity fromPID;
  fromPID.set_executable_path("/proc/path");
  fromPID.set_signing_status(velk::v1::SIGNING_STATUS_UNSIGNED);
  CapturedProcessIdentity fromSignature;
  fromSignature.set_executable_path("/signed/path");
  fromSignature.set_process_name("tool");
  fromSignature.set_signing_identifier("com.example.tool");
  fromSignature.set_team_identifier("ABCDE12345");
  fromSignature.set_signing_status(velk::v1::SIGNING_STATUS_TRUSTED);
  fromSignature.set_identified_by_audit_token(true);

  EXPECT_EQ(capturedIdentity(byPID).SerializeAsString(), fromPID.SerializeAsString());
  EXPECT_EQ(capturedIdentity(bySignature).SerializeAsString(), fromSignature.SerializeAsString());
  // A default ResolvedProcess writes no field at all, so the message encodes to zero bytes instead
  // of holding empty strings.
  const CapturedProcessIdentity empty = capturedIdentity(ResolvedProcess{});
  EXPECT_FALSE(empty.has_executable_path());
  EXPECT_FALSE(empty.has_process_name());
  EXPECT_EQ(empty.ByteSizeLong(), 0u);
}

// A program whose file name and signing identifier are not UTF-8, and a flow whose host and host
// name are not: the platform layer hands out well-formed text, so the event encodes to bytes that
// decode, with U+FFFD for each ill-formed sequence.
TEST(CapturedFlowEventSystemTest, IllFormedBytesFromThePlatformMakeAnEventThatDecodes) {
  const platform::ScopedOperatingSystemVersion release(kSequoia);
  const platform::testing::TestPki pki;
  // The backend trusts the test PKI's anchors while installed is in scope, so the copy's signature
  // verifies and its identifier and team can be read.
  platform::LinuxSecurityBackend backend(pki.anchors());
  const platform::ScopedSecurityBackend installed(backend);
  // The copy's file name and its signing identifier each contain a byte that is not valid UTF-8.
  const std::string program = pki.signedCopy(platform::testing::sleepProgram(), "sl\xFFp",
                                             {"com.bad\xFF", &pki.teamLeaf(), {}, {}});
  std::string arg0 = program, seconds = "30";
  char* argv[] = {arg0.data(), seconds.data(), nullptr};
  pid_t pid = -1;
  // The program sleeps for 30 seconds, which is long enough to look up its audit token while it
  // runs. It is killed and reaped below whether or not the lookup succeeds.
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  const auto token = platform::LibProc::system().auditTokenForPid(pid);
  std::optional<CapturedFlowEvent> event;
  // Without a token, event stays empty and the assertion after cleanup fails, so the child is
  // never left running.
  if (token) {
    const auto tokenBytes = platform::auditTokenBytes(*token);
    SourceProcessResolver resolver;
    const auto flow = SocketFlowBuilder()
                          .processToken(Bytes(tokenBytes.begin(), tokenBytes.end()))
                          .remote("\xFF" "example", "443")
                          .remoteHostname("\xC3\x28")
                          .build();
    event = makeCapturedFlowEvent(
        *flow, 0, 0, velk::v1::FLOW_EVENT_KIND_OPENED,
        [&](std::span<const std::uint8_t> bytes) { return resolver.resolve(bytes); },
        std::chrono::system_clock::now());
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(event.has_value());
  const auto bytes = velk::schema::encode(*event);
  ASSERT_TRUE(bytes.has_value());
  const auto decoded = velk::schema::decode<CapturedFlowEvent>(*bytes);
  ASSERT_TRUE(decoded.has_value());
  const std::string dir = pki.directory();
  // Each ill-formed byte becomes one U+FFFD. The path keeps the PKI directory prefix, while the
  // process name is the file name alone.
  EXPECT_EQ(decoded->source_process().executable_path(), dir + "/sl\uFFFDp");
  EXPECT_EQ(decoded->source_process().process_name(), "sl\uFFFDp");
  EXPECT_EQ(decoded->source_process().signing_identifier(), "com.bad\uFFFD");
  EXPECT_EQ(decoded->source_process().team_identifier(), platform::testing::kTeam);
  EXPECT_EQ(decoded->remote_address(), "\uFFFDexample");
  EXPECT_EQ(decoded->remote_hostname(), "\uFFFD(");
}

}  // namespace
}  // namespace velk::filter

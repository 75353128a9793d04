// Cost of the two hot payloads: encoding a flow event (sent for every flow and report) and
// decoding a large block list (on every policy update and at start-up).

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "schema/support/message_codec.h"
#include "velk/macos/v1/capture.pb.h"

namespace {

using velk::macos::v1::CapturedFlowEvent;
using velk::macos::v1::EnforcementPolicy;

// Fills one flow event with fixed values, including two 32-byte audit tokens and a nested
// source-process message written through its mutable accessor, so the encode benchmark also
// serializes a sub-message.
CapturedFlowEvent typicalFlowEvent() {
  CapturedFlowEvent e;
  e.set_id("6F9619FF-8B86-D011-B42D-00C04FC964FF");
  e.set_timestamp_unix_ms(1765940000123);
  e.set_source_app_audit_token(std::string(32, '\x11'));
  e.set_source_process_audit_token(std::string(32, '\x22'));
  e.set_remote_hostname("api.example.com");
  e.set_remote_address("93.184.216.34");
  e.set_remote_port(443);
  e.set_transport_protocol(velk::v1::TRANSPORT_PROTOCOL_TCP);
  e.set_direction(velk::v1::FLOW_DIRECTION_OUTBOUND);
  e.set_bytes_sent(18234);
  e.set_bytes_received(981733);
  e.set_event_kind(velk::v1::FLOW_EVENT_KIND_STATISTICS);
  auto& p = *e.mutable_source_process();
  p.set_executable_path("/usr/bin/curl");
  p.set_process_name("curl");
  p.set_signing_identifier("com.apple.curl");
  p.set_signing_status(velk::v1::SIGNING_STATUS_TRUSTED);
  p.set_identified_by_audit_token(true);
  return e;
}

void BM_EncodeCapturedFlowEvent(benchmark::State& state) {
  // The event is built once, outside the timed loop, so only encoding is measured.
  const CapturedFlowEvent event = typicalFlowEvent();
  std::size_t size = 0;
  for (auto _ : state) {
    auto bytes = velk::schema::encode(event);
    benchmark::DoNotOptimize(bytes);
    // Keeps the length from the last iteration; an empty result records 0 instead of being
    // dereferenced.
    size = bytes ? bytes->size() : 0;
  }
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_EncodeCapturedFlowEvent);

void BM_DecodeEnforcementPolicy(benchmark::State& state) {
  EnforcementPolicy policy;
  // The numbers run from 10000 to 11023, always five digits, so all 1024 paths have the same
  // length.
  for (int i = 0; i < 1024; ++i) {
    policy.add_blocked_executable_paths("/Applications/Example App " + std::to_string(10000 + i) +
                                        ".app/Contents/MacOS/Example");
  }
  // Encoding runs once, before the loop, so each iteration times decoding alone.
  const std::vector<std::uint8_t> bytes = velk::schema::encode(policy).value();
  for (auto _ : state) {
    auto decoded = velk::schema::decode<EnforcementPolicy>(bytes);
    benchmark::DoNotOptimize(decoded);
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
  // Reports the length of the first path, which is also every path's length.
  state.counters["path_bytes"] = static_cast<double>(policy.blocked_executable_paths(0).size());
}
BENCHMARK(BM_DecodeEnforcementPolicy);

}  // namespace

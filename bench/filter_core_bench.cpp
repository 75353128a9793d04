// The filter's per-flow costs: a resolver cache hit, counting a drop, taking the block list for a
// flow's test, building a report, and the whole of an allowed flow's work outside the kernel (its
// request read, its verdict and event made), against copying those bytes as the floor.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "filter/enforcement_policy_store.h"
#include "filter/filter_data_provider.h"
#include "filter/source_process_resolver.h"
#include "platform/foundation/hex_digit.h"
#include "platform/network_extension/flow_source_request.h"
#include "platform/system/audit_token.h"
#include "platform/system/libproc.h"
#include "schema/support/message_codec.h"
#include "velk/macos/v1/capture.pb.h"

namespace {

using velk::filter::EnforcementPolicyStore;
using velk::filter::SourceProcessResolver;

constexpr int kPrograms = 1024;

std::string programPath(int i) {
  return "/Applications/Program" + std::to_string(i) + ".app/Contents/MacOS/Program" +
         std::to_string(i);
}

// A store without a policy file, holding no blocked path.
std::shared_ptr<EnforcementPolicyStore> emptyStore() {
  return EnforcementPolicyStore::create(platform::NSFileManager(
      std::make_shared<platform::PosixFileSystem>(),
      [](const std::string&) -> std::optional<std::string> { return std::nullopt; }));
}

// A store without a policy file, holding kPrograms blocked paths.
std::shared_ptr<EnforcementPolicyStore> storeWithFullList() {
  auto store = emptyStore();
  velk::macos::v1::EnforcementPolicy policy;
  for (int i = 0; i < kPrograms; ++i) policy.add_blocked_executable_paths(programPath(i));
  if (!store->apply(velk::schema::encode(policy).value())) return nullptr;
  return store;
}

void BM_ResolveCacheHit(benchmark::State& state) {
  SourceProcessResolver resolver;
  const auto token = platform::LibProc::system().auditTokenForPid(getpid());
  const auto bytes = platform::auditTokenBytes(token.value_or(platform::audit_token_t{}));
  resolver.resolve(bytes);  // the miss that fills the cache
  for (auto _ : state) benchmark::DoNotOptimize(resolver.resolve(bytes));
}
BENCHMARK(BM_ResolveCacheHit);

void BM_RecordDrop(benchmark::State& state) {
  const auto store = storeWithFullList();
  const std::string path = programPath(kPrograms / 2);
  for (auto _ : state) store->recordDrop(path);
}
BENCHMARK(BM_RecordDrop);

void BM_CopyBlockedPaths1024(benchmark::State& state) {
  const auto store = storeWithFullList();
  for (auto _ : state) benchmark::DoNotOptimize(store->copyBlockedPaths());
}
BENCHMARK(BM_CopyBlockedPaths1024);

void BM_ReportData1024Counters(benchmark::State& state) {
  const auto store = storeWithFullList();
  for (int i = 0; i < kPrograms; ++i) store->recordDrop(programPath(i));
  for (auto _ : state) benchmark::DoNotOptimize(store->reportData());
}
BENCHMARK(BM_ReportData1024Counters);

// A new flow of this process, as the flow source writes it.
std::string flowRequestLine() {
  const auto token = platform::LibProc::system().auditTokenForPid(getpid());
  const auto bytes = platform::auditTokenBytes(token.value_or(platform::audit_token_t{}));
  return "flow id=5A8E2C1D-6B3F-4E7A-9C2D-0123456789AB direction=2 process=" +
         platform::hexEncode(bytes) +
         " host=93.184.216.34 port=443 hostname=example.com protocol=6";
}

// The floor: taking the request's bytes and the event's encoded bytes into buffers of their own.
void BM_CopyRequestAndEvent(benchmark::State& state) {
  const std::string line = flowRequestLine();
  const std::vector<std::uint8_t> event(200, 0x2A);
  for (auto _ : state) {
    std::string request(line);
    std::vector<std::uint8_t> bytes(event);
    benchmark::DoNotOptimize(request.data());
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_CopyRequestAndEvent);

// An allowed flow's request parsed, its verdict given and written, and its event built and
// encoded, with the block list empty and the process already resolved.
void BM_AllowedFlowRequest(benchmark::State& state) {
  const auto store = emptyStore();
  SourceProcessResolver resolver;
  std::size_t encodedBytes = 0;
  velk::filter::FilterDataProvider provider(velk::filter::FilterDataProvider::Collaborators{
      [&]() -> EnforcementPolicyStore& { return *store; },
      [&]() -> SourceProcessResolver& { return resolver; },
      [&](const velk::macos::v1::CapturedFlowEvent& event) {
        const auto bytes = velk::schema::encode(event);
        encodedBytes += bytes ? bytes->size() : 0;
      }});
  const std::string line = flowRequestLine();
  for (auto _ : state) {
    const auto request = platform::parseFlowSourceRequest(line);
    const auto* flow = request ? std::get_if<platform::FlowSourceNewFlow>(&*request) : nullptr;
    if (flow == nullptr) {
      state.SkipWithError("the request does not parse");
      break;
    }
    benchmark::DoNotOptimize(platform::formatVerdict(provider.handleNewFlow(flow->flow)));
  }
  if (encodedBytes == 0) state.SkipWithError("no event was made");
}
BENCHMARK(BM_AllowedFlowRequest);

}  // namespace

// The filter's per-flow costs: a resolver cache hit, counting a drop, taking the block list for a
// flow's test, and building a report.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "filter/enforcement_policy_store.h"
#include "filter/source_process_resolver.h"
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

// A store without a policy file, holding kPrograms blocked paths.
std::shared_ptr<EnforcementPolicyStore> storeWithFullList() {
  auto store = EnforcementPolicyStore::create(platform::NSFileManager(
      std::make_shared<platform::PosixFileSystem>(),
      [](const std::string&) -> std::optional<std::string> { return std::nullopt; }));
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

}  // namespace

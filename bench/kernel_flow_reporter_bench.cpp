// What following flows for their reports costs the filter's process: memory per followed flow
// with 100,000 flows open (the reporter's own tables and the kernel counter's, read as the
// growth of the heap; the eBPF maps are fixed in size and live in the kernel), and the time of
// one wake-up of the reporter over 100,000 flows at the Low frequency, most of which are not
// due. The kernel is played by a counter that answers at once, so the figures are those of the
// reporter; the kernel's part per statistics report is one socket-diagnostics round trip (see
// socket_owner_bench's floor) or one map look-up for UDP.

#include <malloc.h>
#include <sched.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/testing/manual_dispatch_clock.h"
#include "platform/network_extension/kernel_flow_reporter.h"
#include "platform/network_extension/testing/flow_builder.h"
#include "platform/system/kernel_flow_byte_counter.h"
#include "platform/system/testing/network_namespace.h"

namespace {

using namespace std::chrono_literals;

class InstantCounter final : public platform::FlowByteCounter {
 public:
  void startCounting(std::uint64_t, const platform::FlowTuple&, std::uint64_t) override {}
  std::optional<platform::FlowByteCounts> countsOf(std::uint64_t id) override {
    return platform::FlowByteCounts{id, id, false};
  }
  std::vector<std::pair<std::uint64_t, platform::FlowByteCounts>> takeEnded() override { return {}; }
  void stopCounting(std::uint64_t) override {}
};

std::size_t heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

constexpr int kFlows = 100'000;

void BM_MemoryPerFollowedFlow(benchmark::State& state) {
  auto clock = std::make_shared<platform::testing::ManualDispatchClock>();
  platform::ScopedDispatchClock scope(clock);
  const auto queue = platform::dispatch_queue_create("bench reporter", platform::DISPATCH_QUEUE_SERIAL);
  // One flow object for all: the provider owns its flows; the figure is the reporter's cost.
  const auto flow = platform::testing::SocketFlowBuilder().remote("192.0.2.1", "443").build();
  double perFlow = 0;
  for (auto _ : state) {
    const std::size_t before = heapInUse();
    {
      platform::KernelFlowReporter reporter(std::make_unique<InstantCounter>(), queue,
                                            [](const platform::NEFilterReport&) {});
      for (int i = 0; i < kFlows; ++i) {
        platform::FlowTuple tuple;
        tuple.localPort = static_cast<std::uint16_t>(i);
        reporter.follow(tuple, static_cast<std::uint64_t>(i), flow, platform::NEFilterReportFrequencyLow);
      }
      platform::dispatch_sync(queue, [] {});
      perFlow = static_cast<double>(heapInUse() - before) / kFlows;
    }
  }
  state.counters["bytes_per_flow"] = perFlow;
}
BENCHMARK(BM_MemoryPerFollowedFlow)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_WakeUpOver100000Flows(benchmark::State& state) {
  auto clock = std::make_shared<platform::testing::ManualDispatchClock>();
  platform::ScopedDispatchClock scope(clock);
  const auto queue = platform::dispatch_queue_create("bench reporter", platform::DISPATCH_QUEUE_SERIAL);
  const auto flow = platform::testing::SocketFlowBuilder().remote("192.0.2.1", "443").build();
  std::int64_t reports = 0;
  platform::KernelFlowReporter reporter(std::make_unique<InstantCounter>(), queue,
                                        [&](const platform::NEFilterReport&) { ++reports; });
  for (int i = 0; i < kFlows; ++i) {
    platform::FlowTuple tuple;
    tuple.localPort = static_cast<std::uint16_t>(i);
    reporter.follow(tuple, static_cast<std::uint64_t>(i), flow, platform::NEFilterReportFrequencyLow);
  }
  platform::dispatch_sync(queue, [] {});
  for (auto _ : state) {
    clock->advance(1s);
    platform::dispatch_sync(queue, [] {});
  }
  state.counters["reports_per_wakeup"] =
      static_cast<double>(reports) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WakeUpOver100000Flows)->Iterations(60)->Unit(benchmark::kMillisecond);

// The kernel memory of every eBPF map this process holds ("memlock" of their fdinfo).
double bpfMapBytes() {
  double total = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    std::ifstream file("/proc/self/fdinfo/" + std::to_string(fd));
    if (!file) continue;
    std::stringstream text;
    text << file.rdbuf();
    const std::string info = text.str();
    const auto at = info.find("\nmemlock:");
    if (info.find("map_type:") != std::string::npos && at != std::string::npos) {
      total += std::stod(info.substr(at + 9));
    }
  }
  return total;
}

// The kernel counter's own tables per TCP flow, and the fixed size of the eBPF maps of both
// programs (socket owners and flow counts). Needs root; runs in a network namespace of its own.
void BM_KernelCounterMemoryPerTcpFlow(benchmark::State& state) {
  if (const auto missing = platform::testing::missingKernelPrivileges()) {
    state.SkipWithError(missing->c_str());
    return;
  }
  if (::unshare(CLONE_NEWNET) != 0 || platform::testing::bringLoopbackUp()) {
    state.SkipWithError("cannot make a network namespace");
    return;
  }
  auto start = platform::KernelFlowByteCounter::create();
  if (!start.counter) {
    state.SkipWithError(start.whyNot.c_str());
    return;
  }
  double perFlow = 0;
  for (auto _ : state) {
    const std::size_t before = heapInUse();
    for (int i = 0; i < kFlows; ++i) {
      platform::FlowTuple tuple;
      tuple.localPort = static_cast<std::uint16_t>(i);
      tuple.remotePort = static_cast<std::uint16_t>(i >> 16);
      start.counter->startCounting(static_cast<std::uint64_t>(i), tuple, static_cast<std::uint64_t>(i));
    }
    perFlow = static_cast<double>(heapInUse() - before) / kFlows;
    for (int i = 0; i < kFlows; ++i) start.counter->stopCounting(static_cast<std::uint64_t>(i));
  }
  state.counters["bytes_per_flow"] = perFlow;
  state.counters["flow_counts_bpf_map_bytes"] = bpfMapBytes();
}
BENCHMARK(BM_KernelCounterMemoryPerTcpFlow)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

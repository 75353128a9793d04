#include "platform/network_extension/kernel_flow_reporter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/dispatch/testing/manual_dispatch_clock.h"
#include "platform/dispatch/timer_service.h"
#include "platform/network_extension/testing/flow_builder.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// The kernel's counts as the test places them.
class FakeCounter final : public FlowByteCounter {
 public:
  struct Shared {
    std::mutex lock;
    std::map<std::uint64_t, std::optional<FlowByteCounts>> counts;  // guarded by lock
    std::vector<std::pair<std::uint64_t, FlowByteCounts>> ended;    // guarded by lock
    std::set<std::uint64_t> counting;                               // guarded by lock
  };
  explicit FakeCounter(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  void startCounting(const FlowTuple&, std::uint64_t cookie) override {
    const std::lock_guard guard(shared_->lock);
    shared_->counting.insert(cookie);
    shared_->counts.try_emplace(cookie, FlowByteCounts{});
  }
  std::optional<FlowByteCounts> countsOf(const FlowTuple&, std::uint64_t cookie) override {
    const std::lock_guard guard(shared_->lock);
    return shared_->counts[cookie];
  }
  std::vector<std::pair<std::uint64_t, FlowByteCounts>> takeEnded() override {
    const std::lock_guard guard(shared_->lock);
    return std::exchange(shared_->ended, {});
  }
  void stopCounting(const FlowTuple&, std::uint64_t cookie) override {
    const std::lock_guard guard(shared_->lock);
    shared_->counting.erase(cookie);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

class KernelFlowReporterTest : public ::testing::Test {
 public:
  struct Seen {
    std::shared_ptr<const NEFilterFlow> flow;
    NEFilterReportEvent event;
    std::int64_t out;
    std::int64_t in;
  };

  void make(KernelFlowReporter::Settings settings = {}) {
    reporter_ = std::make_unique<KernelFlowReporter>(
        std::make_unique<FakeCounter>(kernel_), queue_,
        [this](const NEFilterReport& report) {
          seen_.push_back({report.flow, report.event, report.bytesOutboundCount, report.bytesInboundCount});
        },
        settings);
  }

  std::shared_ptr<const NEFilterFlow> follow(std::uint64_t cookie, NEFilterReportFrequency frequency,
                                             std::uint8_t protocol = IPPROTO_TCP) {
    auto flow = testing::SocketFlowBuilder().remote("192.0.2.1", "443").build();
    FlowTuple tuple;
    tuple.protocol = protocol;
    reporter_->follow(tuple, cookie, flow, frequency);
    settle();
    return flow;
  }

  void setCounts(std::uint64_t cookie, std::optional<FlowByteCounts> counts) {
    const std::lock_guard guard(kernel_->lock);
    kernel_->counts[cookie] = counts;
  }
  void announceEnd(std::uint64_t cookie, FlowByteCounts final) {
    const std::lock_guard guard(kernel_->lock);
    kernel_->ended.emplace_back(cookie, final);
  }

  // Moves the clock a second at a time; each tick's work is done when this returns.
  void pass(std::chrono::seconds time) {
    for (auto s = 0s; s < time; ++s) {
      clock_->advance(1s);
      settle();
    }
  }
  void settle() { dispatch_sync(queue_, [] {}); }

  std::vector<Seen> reportsOf(const std::shared_ptr<const NEFilterFlow>& flow) {
    std::vector<Seen> out;
    for (const auto& seen : seen_) {
      if (seen.flow == flow) out.push_back(seen);
    }
    return out;
  }

  std::shared_ptr<testing::ManualDispatchClock> clock_ = std::make_shared<testing::ManualDispatchClock>();
  ScopedDispatchClock scope_{clock_};
  dispatch_queue_t queue_ = dispatch_queue_create("reporter test", DISPATCH_QUEUE_SERIAL);
  std::shared_ptr<FakeCounter::Shared> kernel_ = std::make_shared<FakeCounter::Shared>();
  std::vector<Seen> seen_;  // written on queue_, read after settle()
  std::unique_ptr<KernelFlowReporter> reporter_;
};

TEST_F(KernelFlowReporterTest, SendsStatisticsAtTheFrequencyWithTheCountsSoFar) {
  make();
  struct Case {
    NEFilterReportFrequency frequency;
    std::size_t reportsIn30Seconds;
  };
  const Case cases[] = {{NEFilterReportFrequencyHigh, 30},
                        {NEFilterReportFrequencyMedium, 6},
                        {NEFilterReportFrequencyLow, 2},
                        {NEFilterReportFrequencyNone, 0}};
  std::vector<std::shared_ptr<const NEFilterFlow>> flows;
  for (std::uint64_t i = 0; i < std::size(cases); ++i) flows.push_back(follow(i + 1, cases[i].frequency));
  for (int second = 1; second <= 30; ++second) {
    for (std::uint64_t i = 0; i < std::size(cases); ++i) {
      setCounts(i + 1, FlowByteCounts{static_cast<std::uint64_t>(second * 10), static_cast<std::uint64_t>(second)});
    }
    pass(1s);
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const auto reports = reportsOf(flows[i]);
    EXPECT_EQ(reports.size(), cases[i].reportsIn30Seconds);
    for (const auto& report : reports) {
      EXPECT_EQ(report.event, NEFilterReportEventStatistics);
      EXPECT_EQ(report.out, 10 * report.in);  // the counts of the moment, out and in not swapped
    }
    if (!reports.empty()) {
      EXPECT_EQ(reports.back().out, 300);
    }
  }
}

TEST_F(KernelFlowReporterTest, ClosesEachFlowOnceWithItsFinalCountsAndNeverReportsAfter) {
  make();
  struct Case {
    const char* what;
    std::function<void(KernelFlowReporterTest&, std::uint64_t)> end;
    FlowByteCounts expected;
    std::uint64_t KernelFlowReporter::Counts::*counted;
  };
  const Case cases[] = {
      {"the kernel announces the end",
       [](auto& t, auto cookie) { t.announceEnd(cookie, {1, 1048576, true}); },
       {1, 1048576, true}, &KernelFlowReporter::Counts::closedAnnounced},
      {"found reset at a check",
       [](auto& t, auto cookie) { t.setCounts(cookie, FlowByteCounts{7, 9, true}); },
       {7, 9, true}, &KernelFlowReporter::Counts::closedFound},
      {"socket gone unannounced: the last counts seen",
       [](auto& t, auto cookie) { t.setCounts(cookie, std::nullopt); },
       {5, 6, false}, &KernelFlowReporter::Counts::closedUnannounced},
  };
  std::uint64_t cookie = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++cookie;
    const auto flow = follow(cookie, NEFilterReportFrequencyHigh);
    setCounts(cookie, FlowByteCounts{5, 6});
    pass(2s);
    const auto before = reporter_->counts();
    c.end(*this, cookie);
    pass(10s);
    const auto reports = reportsOf(flow);
    ASSERT_GE(reports.size(), 3U);
    EXPECT_EQ(reports.back().event, NEFilterReportEventFlowClosed);
    EXPECT_EQ(reports.back().out, static_cast<std::int64_t>(c.expected.sent));
    EXPECT_EQ(reports.back().in, static_cast<std::int64_t>(c.expected.received));
    for (std::size_t i = 0; i + 1 < reports.size(); ++i) EXPECT_EQ(reports[i].event, NEFilterReportEventStatistics);
    EXPECT_EQ(reporter_->counts().*c.counted, before.*c.counted + 1);
    const std::lock_guard guard(kernel_->lock);
    EXPECT_FALSE(kernel_->counting.contains(cookie));
  }
  EXPECT_EQ(reporter_->counts().following, 0U);
}

TEST_F(KernelFlowReporterTest, ClosesAUdpFlowIdlePastTheTimeOutAndKeepsABusyOne) {
  KernelFlowReporter::Settings settings;
  settings.udpIdle = 60 * NSEC_PER_SEC;
  make(settings);
  const auto idle = follow(1, NEFilterReportFrequencyNone, IPPROTO_UDP);
  const auto busy = follow(2, NEFilterReportFrequencyNone, IPPROTO_UDP);
  const auto tcp = follow(3, NEFilterReportFrequencyNone, IPPROTO_TCP);
  setCounts(1, FlowByteCounts{3, 4});
  for (int second = 1; second <= 70; ++second) {
    setCounts(2, FlowByteCounts{static_cast<std::uint64_t>(second), 0});
    pass(1s);
    if (second == 50) {
      EXPECT_TRUE(reportsOf(idle).empty()) << "closed before its time-out";
    }
  }
  const auto reports = reportsOf(idle);
  ASSERT_EQ(reports.size(), 1U);
  EXPECT_EQ(reports[0].event, NEFilterReportEventFlowClosed);
  EXPECT_EQ(reports[0].out, 3);
  EXPECT_EQ(reports[0].in, 4);
  EXPECT_TRUE(reportsOf(busy).empty());
  EXPECT_TRUE(reportsOf(tcp).empty());  // idle TCP stays open
  EXPECT_EQ(reporter_->counts().closedIdle, 1U);
}

TEST_F(KernelFlowReporterTest, RefusesFlowsPastItsBoundAndSleepsWithoutFlows) {
  KernelFlowReporter::Settings settings;
  settings.maxFlows = 2;
  make(settings);
  const auto timers = TimerService::shared().timersScheduled();
  pass(5s);
  EXPECT_EQ(TimerService::shared().timersScheduled(), timers) << "woke while following nothing";
  follow(1, NEFilterReportFrequencyHigh);
  follow(2, NEFilterReportFrequencyHigh);
  const auto third = follow(3, NEFilterReportFrequencyHigh);
  pass(3s);
  EXPECT_TRUE(reportsOf(third).empty());
  const auto counts = reporter_->counts();
  EXPECT_EQ(counts.following, 2U);
  EXPECT_EQ(counts.refused, 1U);
}

TEST_F(KernelFlowReporterTest, DeliversNothingOnceDestroyed) {
  make();
  follow(1, NEFilterReportFrequencyHigh);
  reporter_.reset();
  const auto before = seen_.size();
  pass(3s);
  EXPECT_EQ(seen_.size(), before);
}

}  // namespace
}  // namespace platform

/*
 * Tests KernelFlowReporter against FakeCounter, whose counts and end announcements the test sets
 * under a mutex, and against the real kernel counter on loopback sockets in a fresh network
 * namespace. Both fixtures install a ManualDispatchClock, so the reporter's one-second ticks fire
 * only as pass() advances it. They flush the serial queue with an empty dispatch_sync before
 * reading reports. Reports are recorded as Seen and told apart per flow by the identity of the
 * flow pointer each follow() passes in.
 */
#include "platform/network_extension/kernel_flow_reporter.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/dispatch/testing/manual_dispatch_clock.h"
#include "platform/dispatch/timer_service.h"
#include "platform/network_extension/testing/flow_builder.h"
#include "platform/system/kernel_flow_byte_counter.h"
#include "platform/system/testing/loopback_sockets.h"
#include "platform/system/testing/network_namespace.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testing::boundLoopbackSocket;
using testing::flowOf;
using testing::loopbackAddress;
using testing::socketCookie;

// The kernel's counts as the test places them.
class FakeCounter final : public FlowByteCounter {
 public:
  // Shared by the fake, which the reporter owns, and by the test, which keeps a pointer so it can
  // change the counts after handing the fake over. counts and ended are keyed by cookie; idOf and
  // cookieOf translate between cookies and the reporter's ids.
  struct Shared {
    std::mutex lock;
    std::map<std::uint64_t, std::optional<FlowByteCounts>> counts;  // guarded by lock
    std::vector<std::pair<std::uint64_t, FlowByteCounts>> ended;    // guarded by lock
    std::set<std::uint64_t> counting;                               // guarded by lock
    std::map<std::uint64_t, std::uint64_t> idOf, cookieOf;         // guarded by lock
  };
  explicit FakeCounter(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // The test names flows by their sockets' cookies, one socket per flow.
  void startCounting(std::uint64_t id, const FlowTuple&, std::uint64_t cookie) override {
    const std::lock_guard guard(shared_->lock);
    shared_->idOf[cookie] = id;
    shared_->cookieOf[id] = cookie;
    shared_->counting.insert(cookie);
    // try_emplace keeps counts the test set before follow, and starts the others at zero.
    shared_->counts.try_emplace(cookie, FlowByteCounts{});
  }
  std::optional<FlowByteCounts> countsOf(std::uint64_t id) override {
    const std::lock_guard guard(shared_->lock);
    // A cookie whose counts are nullopt yields nullopt, which the reporter takes as a vanished
    // socket.
    return shared_->counts[shared_->cookieOf.at(id)];
  }
  std::vector<std::pair<std::uint64_t, FlowByteCounts>> takeEnded() override {
    const std::lock_guard guard(shared_->lock);
    // exchange empties the list, so each announcement reaches the reporter once; cookies are
    // rewritten to ids in place.
    auto ended = std::exchange(shared_->ended, {});
    for (auto& [cookie, counts] : ended) cookie = shared_->idOf.at(cookie);
    return ended;
  }
  void stopCounting(std::uint64_t id) override {
    const std::lock_guard guard(shared_->lock);
    // Counts stay put; only `counting` records that the reporter let go, which the closing test
    // checks.
    shared_->counting.erase(shared_->cookieOf.at(id));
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

  // Each call builds its own flow object, so reportsOf can tell flows apart even with equal remote
  // ends. Only the tuple's protocol is set: FakeCounter ignores the tuple, and the reporter reads
  // the protocol for the UDP idle rule. settle() makes the queued follow run before the clock
  // moves, so the flow's schedule starts at the current time.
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
  // An empty block on a serial queue returns only after the work queued before it has run.
  void settle() { dispatch_sync(queue_, [] {}); }

  std::vector<Seen> reportsOf(const std::shared_ptr<const NEFilterFlow>& flow) {
    std::vector<Seen> out;
    for (const auto& seen : seen_) {
      if (seen.flow == flow) out.push_back(seen);
    }
    return out;
  }

  std::shared_ptr<testing::ManualDispatchClock> clock_ = std::make_shared<testing::ManualDispatchClock>();
  // Initialised from clock_, so it must stay declared after it.
  ScopedDispatchClock scope_{clock_};
  dispatch_queue_t queue_ = dispatch_queue_create("reporter test", DISPATCH_QUEUE_SERIAL);
  std::shared_ptr<FakeCounter::Shared> kernel_ = std::make_shared<FakeCounter::Shared>();
  std::vector<Seen> seen_;  // written on queue_, read after settle()
  // Declared last, so it is destroyed first, while seen_ and queue_, which its handler uses, still
  // exist.
  std::unique_ptr<KernelFlowReporter> reporter_;
};

TEST_F(KernelFlowReporterTest, SendsStatisticsAtTheFrequencyWithTheCountsSoFar) {
  make();
  struct Case {
    NEFilterReportFrequency frequency;
    std::size_t reportsIn30Seconds;
  };
  // With counts set each second over 30 one-second passes: High every 1 s gives 30 reports, Medium
  // every 5 s gives 6, Low every 15 s gives 2, and None gives none.
  const Case cases[] = {{NEFilterReportFrequencyHigh, 30},
                        {NEFilterReportFrequencyMedium, 6},
                        {NEFilterReportFrequencyLow, 2},
                        {NEFilterReportFrequencyNone, 0}};
  std::vector<std::shared_ptr<const NEFilterFlow>> flows;
  for (std::uint64_t i = 0; i < std::size(cases); ++i) flows.push_back(follow(i + 1, cases[i].frequency));
  for (int second = 1; second <= 30; ++second) {
    for (std::uint64_t i = 0; i < std::size(cases); ++i) {
      // Set before the pass, so the tick of that second reads them: second 30 gives 300 out and 30
      // in, and every frequency's last report falls at second 30.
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
    // Pointer to the Counts field that this way of ending must raise by exactly one.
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
    // Two seconds of High give two statistics reports with these counts and leave {5, 6} as the
    // last counts seen, for the unannounced case.
    pass(2s);
    const auto before = reporter_->counts();
    c.end(*this, cookie);
    // Ten seconds cover the next tick, which closes the flow whichever way it ended; the remaining
    // seconds show that no report follows the closing one.
    pass(10s);
    const auto reports = reportsOf(flow);
    ASSERT_GE(reports.size(), 3U);
    EXPECT_EQ(reports.back().event, NEFilterReportEventFlowClosed);
    EXPECT_EQ(reports.back().out, static_cast<std::int64_t>(c.expected.sent));
    EXPECT_EQ(reports.back().in, static_cast<std::int64_t>(c.expected.received));
    for (std::size_t i = 0; i + 1 < reports.size(); ++i) EXPECT_EQ(reports[i].event, NEFilterReportEventStatistics);
    // Compared with before, so flows closed in earlier cases do not count.
    EXPECT_EQ(reporter_->counts().*c.counted, before.*c.counted + 1);
    const std::lock_guard guard(kernel_->lock);
    EXPECT_FALSE(kernel_->counting.contains(cookie));
  }
  // Each case's flow was closed, so none is left.
  EXPECT_EQ(reporter_->counts().following, 0U);
}

TEST_F(KernelFlowReporterTest, ClosesAUdpFlowIdlePastTheTimeOutAndKeepsABusyOne) {
  KernelFlowReporter::Settings settings;
  settings.udpIdle = 60 * NSEC_PER_SEC;
  make(settings);
  const auto idle = follow(1, NEFilterReportFrequencyNone, IPPROTO_UDP);
  const auto busy = follow(2, NEFilterReportFrequencyNone, IPPROTO_UDP);
  const auto tcp = follow(3, NEFilterReportFrequencyNone, IPPROTO_TCP);
  // Counts change only here, at t=0, for the idle flow. Frequency None means it is examined every
  // 5 s: the check at t=5 sees the change and sets its last activity, so 60 s of idleness are
  // reached at the check at t=65, after second 50 and before second 70.
  setCounts(1, FlowByteCounts{3, 4});
  for (int second = 1; second <= 70; ++second) {
    // A fresh count every second keeps the busy flow's last activity at its latest check.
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
  // No flow means no tick: scheduleTick returns on an empty map, so five seconds pass without a
  // timer.
  pass(5s);
  EXPECT_EQ(TimerService::shared().timersScheduled(), timers) << "woke while following nothing";
  follow(1, NEFilterReportFrequencyHigh);
  follow(2, NEFilterReportFrequencyHigh);
  // The third flow is over maxFlows 2, so it is refused and never counted, and it gets no report,
  // not even a closing one.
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
  // Returns once stopped is set on the queue; the tick armed by follow still fires as the clock
  // moves, but it finds State gone or stopped.
  reporter_.reset();
  const auto before = seen_.size();
  pass(3s);
  EXPECT_EQ(seen_.size(), before);
}

// The reporter on the kernel's real counts: loopback connections and datagrams in a network
// namespace the test makes (skipped without root), on the clock the test moves.
class KernelFlowReporterOnKernelTest : public ::testing::Test {
 protected:
  struct Seen {
    std::shared_ptr<const NEFilterFlow> flow;
    NEFilterReportEvent event;
    std::int64_t out;
    std::int64_t in;
  };

  void SetUp() override {
    // Kernel counting needs privileges; without them, each test is skipped with the reason.
    if (const auto missing = testing::missingKernelPrivileges()) GTEST_SKIP() << *missing;
  }

  void inNamespace(const std::function<void(KernelFlowReporter&)>& body) {
    const auto whyNot = testing::runInNewNetworkNamespace([&] {
      auto start = KernelFlowByteCounter::create();
      ASSERT_NE(start.counter, nullptr) << start.whyNot;
      // The reporter lives inside the namespace body and is destroyed, stopping its work, before
      // the namespace is left; an ASSERT inside returns only from that body.
      KernelFlowReporter reporter(std::move(start.counter), queue_, [this](const NEFilterReport& report) {
        // The handler runs on queue_ while reportsOf runs on the test thread, hence lock_.
        const std::lock_guard guard(lock_);
        seen_.push_back({report.flow, report.event, report.bytesOutboundCount, report.bytesInboundCount});
      });
      body(reporter);
    });
    ASSERT_FALSE(whyNot) << *whyNot;
  }

  void pass(std::chrono::seconds time) {
    for (auto s = 0s; s < time; ++s) {
      clock_->advance(1s);
      dispatch_sync(queue_, [] {});
    }
  }

  std::vector<Seen> reportsOf(const std::shared_ptr<const NEFilterFlow>& flow) {
    const std::lock_guard guard(lock_);
    std::vector<Seen> out;
    for (const auto& seen : seen_) {
      if (seen.flow == flow) out.push_back(seen);
    }
    return out;
  }

  // Moves the clock until each flow has its closing report; the kernel announces ends from a
  // work item, so a round may come before the announcement. Bounded so that a fault fails.
  void passUntilClosed(const std::vector<std::shared_ptr<const NEFilterFlow>>& flows) {
    // 400 rounds, each of one clock second and 10 ms of real time; when they run out it just
    // returns, and the expectations that follow fail.
    for (int round = 0; round < 400; ++round) {
      bool all = true;
      for (const auto& flow : flows) {
        const auto reports = reportsOf(flow);
        all = all && !reports.empty() && reports.back().event == NEFilterReportEventFlowClosed;
      }
      if (all) return;
      pass(1s);
      // Real time for the kernel's work item to post the end between clock steps.
      std::this_thread::sleep_for(10ms);
    }
  }

  // Statistics never exceed the final counts, and the last report is the single close, carrying
  // them exactly.
  static void expectStatisticsThenOneClose(const std::vector<Seen>& reports, std::int64_t out, std::int64_t in) {
    ASSERT_FALSE(reports.empty());
    for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
      EXPECT_EQ(reports[i].event, NEFilterReportEventStatistics);
      EXPECT_LE(reports[i].out, out);
      EXPECT_LE(reports[i].in, in);
    }
    EXPECT_EQ(reports.back().event, NEFilterReportEventFlowClosed);
    EXPECT_EQ(reports.back().out, out);
    EXPECT_EQ(reports.back().in, in);
  }

  std::shared_ptr<testing::ManualDispatchClock> clock_ = std::make_shared<testing::ManualDispatchClock>();
  ScopedDispatchClock scope_{clock_};
  dispatch_queue_t queue_ = dispatch_queue_create("kernel reports", DISPATCH_QUEUE_SERIAL);
  std::mutex lock_;
  std::vector<Seen> seen_;  // guarded by lock_
};

TEST_F(KernelFlowReporterOnKernelTest, ReportsBothEndsOfAConnectionWithTheirExactCounts) {
  constexpr std::size_t kMiB = 1 << 20;
  inNamespace([&](KernelFlowReporter& reporter) {
    const UniqueFd listener = boundLoopbackSocket(AF_INET, SOCK_STREAM);
    const auto server = loopbackAddress(AF_INET, testing::localPort(listener.get()));
    UniqueFd client = boundLoopbackSocket(AF_INET, SOCK_DGRAM);  // only for its free port
    const auto clientAddress = loopbackAddress(AF_INET, testing::localPort(client.get()));
    // Closing the UDP socket frees the port for the TCP socket bound next, so the flow's tuple is
    // known before connect and both flows can be followed before the first packet.
    client.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(client.get(), reinterpret_cast<const sockaddr*>(&clientAddress), sizeof(sockaddr_in)), 0);
    const FlowTuple outbound = flowOf(client.get(), IPPROTO_TCP, server);
    // The server's view of the same connection: local and remote swapped, followed under the
    // listener's cookie.
    FlowTuple inbound = outbound;
    std::swap(inbound.localAddress, inbound.remoteAddress);
    std::swap(inbound.localPort, inbound.remotePort);
    const auto outFlow = testing::SocketFlowBuilder().remote("127.0.0.1", "1").build();
    const auto inFlow = testing::SocketFlowBuilder().remote("127.0.0.1", "2").build();
    reporter.follow(outbound, socketCookie(client.get()), outFlow, NEFilterReportFrequencyHigh);
    reporter.follow(inbound, socketCookie(listener.get()), inFlow, NEFilterReportFrequencyHigh);
    // Both follows run, and counting starts, before connect sends the first packet.
    dispatch_sync(queue_, [] {});

    ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&server), sizeof(sockaddr_in)), 0);
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted.valid());
    // A statistics report while data still flows: the first half is through.
    const std::vector<char> data(kMiB, 'x');
    std::vector<char> sink(kMiB);
    ASSERT_EQ(::send(client.get(), data.data(), kMiB / 2, 0), static_cast<ssize_t>(kMiB / 2));
    ASSERT_EQ(::recv(accepted.get(), sink.data(), kMiB / 2, MSG_WAITALL), static_cast<ssize_t>(kMiB / 2));
    // One High period after following, the first statistics report carries exactly the 524288
    // bytes sent so far.
    pass(1s);
    ASSERT_EQ(reportsOf(outFlow).size(), 1U);
    EXPECT_EQ(reportsOf(outFlow)[0].event, NEFilterReportEventStatistics);
    EXPECT_EQ(reportsOf(outFlow)[0].out, static_cast<std::int64_t>(kMiB / 2));

    // Receiving on another thread lets the second send complete even if it exceeds what the socket
    // buffers hold.
    std::thread rest([&] {
      ASSERT_EQ(::recv(accepted.get(), sink.data(), kMiB / 2, MSG_WAITALL), static_cast<ssize_t>(kMiB / 2));
    });
    ASSERT_EQ(::send(client.get(), data.data(), kMiB / 2, 0), static_cast<ssize_t>(kMiB / 2));
    rest.join();
    // One byte goes back, then the client closes; the server's recv of 0 shows the close arrived
    // before the server closes too. Final counts: outbound 1 MiB sent and 1 received, inbound the
    // mirror.
    ASSERT_EQ(::send(accepted.get(), data.data(), 1, 0), 1);
    ASSERT_EQ(::recv(client.get(), sink.data(), 1, 0), 1);
    client.reset();
    ASSERT_EQ(::recv(accepted.get(), sink.data(), 1, 0), 0);
    accepted.reset();

    passUntilClosed({outFlow, inFlow});
    expectStatisticsThenOneClose(reportsOf(outFlow), kMiB, 1);
    expectStatisticsThenOneClose(reportsOf(inFlow), 1, kMiB);
    const auto after = reportsOf(outFlow).size();
    // Five more seconds with the flows closed must add nothing.
    pass(5s);
    EXPECT_EQ(reportsOf(outFlow).size(), after) << "a report after the closing one";
    EXPECT_EQ(reporter.counts().following, 0U);
  });
}

TEST_F(KernelFlowReporterOnKernelTest, ClosesAnIdleUdpFlowWithItsExactCounts) {
  inNamespace([&](KernelFlowReporter& reporter) {
    const UniqueFd server = boundLoopbackSocket(AF_INET6, SOCK_DGRAM);
    const UniqueFd client = boundLoopbackSocket(AF_INET6, SOCK_DGRAM);
    const auto serverAddress = loopbackAddress(AF_INET6, testing::localPort(server.get()));
    const auto flow = testing::SocketFlowBuilder().remote("::1", "53").build();
    reporter.follow(flowOf(client.get(), IPPROTO_UDP, serverAddress), socketCookie(client.get()), flow,
                    NEFilterReportFrequencyLow);
    dispatch_sync(queue_, [] {});
    char datagram[512] = {};
    ASSERT_EQ(::sendto(client.get(), datagram, 512, 0, reinterpret_cast<const sockaddr*>(&serverAddress),
                       sizeof(sockaddr_in6)), 512);
    sockaddr_in6 from{};
    socklen_t fromLength = sizeof from;
    ASSERT_EQ(::recvfrom(server.get(), datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&from), &fromLength), 512);
    ASSERT_EQ(::sendto(server.get(), datagram, 64, 0, reinterpret_cast<const sockaddr*>(&from), fromLength), 64);
    ASSERT_EQ(::recv(client.get(), datagram, sizeof datagram, 0), 64);

    // Reports come at 15 s and 30 s; the first check, at 5 s, sees the 512 and 64 bytes and sets
    // the last activity, so the flow is still open here.
    pass(30s);
    ASSERT_FALSE(reportsOf(flow).empty());
    EXPECT_EQ(reportsOf(flow).back().event, NEFilterReportEventStatistics);
    pass(40s);  // 60 s and more without a datagram
    // Closed at the check at 65 s with the exact payload bytes each way: 512 sent, 64 received.
    expectStatisticsThenOneClose(reportsOf(flow), 512, 64);
    EXPECT_EQ(reporter.counts().closedIdle, 1U);
  });
}

}  // namespace
}  // namespace platform

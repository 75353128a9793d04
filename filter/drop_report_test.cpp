// Drop counting and the coalesced reports of EnforcementPolicyStore.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "filter/enforcement_policy_store.h"
#include "filter/testing/encoded_policy.h"
#include "filter/unix_milliseconds.h"
#include "platform/dispatch/dispatch_time.h"
#include "platform/dispatch/testing/manual_dispatch_clock.h"
#include "platform/log/testing/capturing_log_sink.h"
#include "schema/support/message_codec.h"
#include "velk/macos/v1/capture.pb.h"

namespace velk::filter {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::system_clock;

using testing::encodePolicy;

// Fails the current test when the bytes do not decode, yet still returns an empty report, so
// callers can keep reading fields.
velk::macos::v1::EnforcementReport decodeReport(const Bytes& bytes) {
  auto report = velk::schema::decode<velk::macos::v1::EnforcementReport>(bytes);
  EXPECT_TRUE(report.has_value());
  return report.value_or(velk::macos::v1::EnforcementReport{});
}

// path -> dropped_flows
std::map<std::string, std::uint64_t> countsOf(const velk::macos::v1::EnforcementReport& report) {
  // Keyed by path; the EXPECT catches a program listed twice, which map assignment would otherwise
  // hide by overwriting.
  std::map<std::string, std::uint64_t> counts;
  for (const auto& program : report.programs()) {
    EXPECT_FALSE(counts.contains(program.executable_path())) << "one entry per program";
    counts[program.executable_path()] = program.dropped_flows();
  }
  return counts;
}

// Collects what the store publishes, from whatever thread the timer runs on. Shared with the
// publisher, because a timer armed by a test may still fire after the test has ended.
class ReportInbox : public std::enable_shared_from_this<ReportInbox> {
 public:
  EnforcementPolicyStore::ReportPublisher publisher() {
    // The lambda holds a shared reference to the inbox, so a timer that fires after the fixture is
    // gone still writes into a live object.
    return [self = shared_from_this()](std::span<const std::uint8_t> bytes) {
      const std::lock_guard guard(self->mutex_);
      self->reports_.emplace_back(bytes.begin(), bytes.end());
      self->arrived_.notify_all();
    };
  }
  // The next report; fails the test when none arrives within a generous bound.
  std::optional<velk::macos::v1::EnforcementReport> next(std::chrono::milliseconds within = 10s) {
    std::unique_lock guard(mutex_);
    // The predicate is rechecked after each wake-up, so a report that arrived before the wait
    // began is returned at once.
    if (!arrived_.wait_for(guard, within, [this] { return !reports_.empty(); }))
      return std::nullopt;
    Bytes bytes = std::move(reports_.front());
    reports_.pop_front();
    return decodeReport(bytes);
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Bytes> reports_;  // guarded by mutex_
};

class DropReportTest : public ::testing::Test {
 protected:
  DropReportTest() {
    // No Application Support directory: these tests are about counters, not the file.
    store_ = EnforcementPolicyStore::create(platform::NSFileManager(
        std::make_shared<platform::PosixFileSystem>(),
        [](const std::string&) -> std::optional<std::string> { return std::nullopt; }));
    store_->setReportPublisher(inbox_->publisher());
  }

  // Declared before store_, so the manual clock is installed before the constructor body creates
  // the store, and it stays installed until store_ has been destroyed.
  std::shared_ptr<platform::testing::ManualDispatchClock> clock_ =
      std::make_shared<platform::testing::ManualDispatchClock>();
  platform::ScopedDispatchClock clockScope_{clock_};
  platform::testing::CapturingLogSink::Installation log_ =
      platform::testing::CapturingLogSink::install();
  const Clock::time_point created_ = Clock::now();
  std::shared_ptr<EnforcementPolicyStore> store_;
  std::shared_ptr<ReportInbox> inbox_ = std::make_shared<ReportInbox>();
};

TEST_F(DropReportTest, WithoutDropsAReportHoldsOnlyTheStartOfCounting) {
  const Clock::time_point after = Clock::now();
  // since_unix_ms falls between fixture setup and this read, so counting starts when the store is
  // created.
  const velk::macos::v1::EnforcementReport report = decodeReport(store_->reportData().value());
  EXPECT_GE(report.since_unix_ms(), unixMilliseconds(created_));
  EXPECT_LE(report.since_unix_ms(), unixMilliseconds(after));
  EXPECT_THAT(report.programs(), IsEmpty());
}

TEST_F(DropReportTest, TheFirstDropIsReportedOneSecondLater) {
  ASSERT_TRUE(store_->apply(encodePolicy({"/opt/a"})));
  // Applying a list arms the timer as well; its report is taken here, so the drop's report below
  // is the next one in the inbox.
  clock_->advance(1s);
  ASSERT_TRUE(inbox_->next().has_value()) << "the list change reports even without drops";

  const Clock::time_point before = Clock::now();
  store_->recordDrop("/opt/a");
  const Clock::time_point after = Clock::now();

  // A report asked for while the timer is pending (as register: does) has the drop at once.
  const velk::macos::v1::EnforcementReport immediate = decodeReport(store_->reportData().value());
  ASSERT_EQ(immediate.programs_size(), 1);
  EXPECT_EQ(immediate.programs(0).executable_path(), "/opt/a");
  EXPECT_EQ(immediate.programs(0).dropped_flows(), 1U);
  EXPECT_GE(immediate.programs(0).last_dropped_unix_ms(), unixMilliseconds(before));
  EXPECT_LE(immediate.programs(0).last_dropped_unix_ms(), unixMilliseconds(after));

  // At 999 ms the timer is still pending and a 50 ms wait sees nothing; 1 ms more completes the
  // second and the report arrives.
  clock_->advance(999ms);
  EXPECT_EQ(inbox_->next(50ms), std::nullopt) << "not before a second has passed";
  clock_->advance(1ms);
  const auto timed = inbox_->next();
  ASSERT_TRUE(timed.has_value());
  EXPECT_THAT(countsOf(*timed), UnorderedElementsAre(Pair("/opt/a", 1U)));

  const auto entries = log_->entries("velk-filter", "Enforcement");
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().type, platform::OS_LOG_TYPE_DEBUG);
  EXPECT_EQ(entries.back().message(), "Dropped a new flow from blocked program <private>");
}

TEST_F(DropReportTest, ManyDropsWithinASecondCoalesceIntoOneReport) {
  // All 100 drops land before the clock moves, so a single timer covers them.
  for (int i = 0; i < 100; ++i) store_->recordDrop("/opt/a");
  clock_->advance(1s);
  const auto first = inbox_->next();
  ASSERT_TRUE(first.has_value());
  EXPECT_THAT(countsOf(*first), UnorderedElementsAre(Pair("/opt/a", 100U)));

  store_->recordDrop("/opt/a");
  clock_->advance(1s);
  const auto second = inbox_->next();
  ASSERT_TRUE(second.has_value());
  // Counts are cumulative across reports: 100 earlier plus 1 gives 101.
  EXPECT_THAT(countsOf(*second), UnorderedElementsAre(Pair("/opt/a", 101U)));
  EXPECT_EQ(inbox_->next(100ms), std::nullopt) << "one timer for the hundred drops, not many";
}

TEST_F(DropReportTest, ADropWhileTheTimerRunsIsInItsReportAndSchedulesTheNext) {
  store_->recordDrop("/opt/a");
  // Runs the timer body here, with a drop in the window after the flag is cleared.
  store_->setReportFlagClearedHookForTesting([this] { store_->recordDrop("/opt/b"); });
  store_->sendScheduledReport();
  store_->setReportFlagClearedHookForTesting(nullptr);

  const auto direct = inbox_->next();
  ASSERT_TRUE(direct.has_value());
  EXPECT_THAT(countsOf(*direct), UnorderedElementsAre(Pair("/opt/a", 1U), Pair("/opt/b", 1U)));

  // Both the first timer and the one the late drop armed fire now; only the first could have
  // been lost if the late drop had found the flag still set.
  clock_->advance(1s);
  ASSERT_TRUE(inbox_->next().has_value());
  ASSERT_TRUE(inbox_->next().has_value());
}

// Paths still blocked under a new list keep their count, last time and since. A path left out and
// later blocked again restarts at 1.
TEST_F(DropReportTest, ANewListKeepsTheCountersOfPathsThatStay) {
  ASSERT_TRUE(store_->apply(encodePolicy({"/opt/a", "/opt/b"})));
  store_->recordDrop("/opt/a");
  store_->recordDrop("/opt/a");
  store_->recordDrop("/opt/b");
  const auto before = decodeReport(store_->reportData().value());

  ASSERT_TRUE(store_->apply(encodePolicy({"/opt/a", "/opt/c"})));
  const auto after = decodeReport(store_->reportData().value());
  ASSERT_EQ(after.programs_size(), 1);
  for (const auto& program : before.programs()) {
    if (program.executable_path() == "/opt/a") {
      EXPECT_EQ(after.programs(0).SerializeAsString(), program.SerializeAsString())
          << "count and time kept";
    }
  }
  EXPECT_EQ(after.since_unix_ms(), before.since_unix_ms());

  ASSERT_TRUE(store_->apply(encodePolicy({"/opt/a", "/opt/b"})));
  // The second list erased /opt/b's earlier drop, so this single new drop reads as 1.
  store_->recordDrop("/opt/b");
  EXPECT_THAT(countsOf(decodeReport(store_->reportData().value())),
              UnorderedElementsAre(Pair("/opt/a", 2U), Pair("/opt/b", 1U)));
}

// Four threads drop /opt/a, which every applied list contains, while a fifth alternates lists. The
// final count must be exactly 4 × 500 = 2000.
TEST_F(DropReportTest, ConcurrentDropsAndAppliesLoseNoCount) {
  ASSERT_TRUE(store_->apply(encodePolicy({"/opt/a", "/opt/b"})));
  constexpr int kThreads = 4;
  constexpr int kDropsPerThread = 500;
  {
    // jthreads join when this block ends, so every drop and apply has finished before the final
    // report is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([this] {
        for (int i = 0; i < kDropsPerThread; ++i) {
          const auto blocked = store_->copyBlockedPaths();
          if (blocked->contains("/opt/a")) store_->recordDrop("/opt/a");
        }
      });
    }
    threads.emplace_back([this] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(store_->apply(encodePolicy({"/opt/a", i % 2 ? "/opt/b" : "/opt/c"})));
        EXPECT_TRUE(store_->reportData().has_value());
      }
    });
  }
  EXPECT_THAT(countsOf(decodeReport(store_->reportData().value())),
              UnorderedElementsAre(Pair("/opt/a", std::uint64_t{kThreads * kDropsPerThread})));
}

// -1500 µs is -1.5 ms and truncates to -1, not -2 as flooring would give; 999 µs gives 0.
TEST(UnixMillisecondsTest, TruncatesTowardZero) {
  using std::chrono::microseconds;
  const std::vector<std::pair<Clock::time_point, std::int64_t>> cases = {
      {Clock::time_point(microseconds(1'700'000'000'123'999)), 1'700'000'000'123},
      {Clock::time_point(microseconds(-1'500)), -1},
      {Clock::time_point(microseconds(999)), 0},
  };
  for (const auto& [time, expected] : cases) EXPECT_EQ(unixMilliseconds(time), expected);
}

}  // namespace
}  // namespace velk::filter

/*
 * Tests DropCounter alone: paths that are canonically equivalent share one counter that keeps its
 * first-recorded text, and retainOnly erases counters for paths no longer blocked.
 */
#include "filter/drop_counter.h"

#include <gtest/gtest.h>

#include <chrono>

namespace velk::filter {
namespace {

using std::chrono::seconds;
const DropCounter::Clock::time_point kT0{seconds(1700000000)};

TEST(DropCounterTest, CountsPerPathUnderCanonicalEquivalence) {
  const std::string decomposed = "/opt/Cafe\xCC\x81";
  const std::string precomposed = "/opt/Caf\xC3\xA9";
  DropCounter drops;
  drops.record(decomposed, kT0);
  drops.record(precomposed, kT0 + seconds(5));
  drops.record("/opt/other", kT0 + seconds(1));

  // The two records of equivalent paths merge into count 2, with last set to the later time, kT0 +
  // 5 s.
  EXPECT_EQ(drops.entry(precomposed), (DropCounter::Entry{2, kT0 + seconds(5)}));
  EXPECT_EQ(drops.entry("/opt/other"), (DropCounter::Entry{1, kT0 + seconds(1)}));
  EXPECT_EQ(drops.entry("/opt/never"), std::nullopt);
  ASSERT_EQ(drops.entries().size(), 2U);
  EXPECT_EQ(drops.entries().at(precomposed).path, decomposed) << "keeps the first text";
}

TEST(DropCounterTest, RetainOnlyKeepsCountsOfPathsThatStayBlocked) {
  DropCounter drops;
  drops.record("/opt/a", kT0);
  drops.record("/opt/a", kT0 + seconds(1));
  drops.record("/opt/b", kT0);

  drops.retainOnly(BlockedPathSet({"/opt/a", "/opt/c"}));
  EXPECT_EQ(drops.entry("/opt/a"), (DropCounter::Entry{2, kT0 + seconds(1)}));
  EXPECT_EQ(drops.entry("/opt/b"), std::nullopt);

  // retainOnly erased /opt/b's counter, so recording it again starts a new one at 1 with no trace
  // of earlier drops.
  drops.record("/opt/b", kT0 + seconds(9));
  EXPECT_EQ(drops.entry("/opt/b"), (DropCounter::Entry{1, kT0 + seconds(9)}))
      << "a path blocked again starts from one";
}

}  // namespace
}  // namespace velk::filter

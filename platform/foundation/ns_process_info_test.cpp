/*
 * Checks the version parser against accepted and rejected texts, and checks that comparisons
 * against an overridden release go component by component.
 */
#include "platform/foundation/ns_process_info.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(NSProcessInfoTest, ReadsTheReportedRelease) {
  struct Case {
    const char* text;
    std::optional<NSOperatingSystemVersion> version;
  };
  // A leading or trailing dot leaves an empty component, which readComponent rejects, and a space
  // is not a digit.
  const Case cases[] = {
      {"15", NSOperatingSystemVersion{15, 0, 0}},
      {"14.6", NSOperatingSystemVersion{14, 6, 0}},
      {"15.0.1", NSOperatingSystemVersion{15, 0, 1}},
      {"15.0.1.2", std::nullopt},
      {"15.", std::nullopt},
      {".15", std::nullopt},
      {"15.x", std::nullopt},
      {" 15", std::nullopt},
      {"1234567890", std::nullopt},  // more digits than a component holds
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseOperatingSystemVersion(c.text), c.version) << c.text;
}

TEST(NSProcessInfoTest, ComparesReleasesComponentByComponent) {
  // The override keeps this test independent of VELK_OS_VERSION and is undone when the test ends.
  const ScopedOperatingSystemVersion version({14, 10, 2});
  const NSProcessInfo& info = NSProcessInfo::processInfo();
  EXPECT_EQ(info.operatingSystemVersion(), (NSOperatingSystemVersion{14, 10, 2}));
  EXPECT_TRUE(info.isOperatingSystemAtLeastVersion({14, 9, 9}));
  EXPECT_TRUE(info.isOperatingSystemAtLeastVersion({14, 10, 2}));
  EXPECT_FALSE(info.isOperatingSystemAtLeastVersion({14, 10, 3}));
  EXPECT_FALSE(info.isOperatingSystemAtLeastVersion({15, 0, 0}));
}

}  // namespace
}  // namespace platform

#include "common/blockable_path.h"

#include <gtest/gtest.h>

#include <string>

namespace velk {
namespace {

// What velk-app tells a person rests on the reason and the prefix, so each reason is checked with
// the prefix it names; which paths are kept at all is the filter's block-list test.
TEST(WhyNotBlockableTest, NamesTheReasonAndTheProtectedPrefix) {
  using Reason = UnblockablePath::Reason;
  struct Case {
    std::string path;
    std::optional<Reason> reason;
    std::string_view prefix;
  };
  const Case cases[] = {
      {"/opt/tool", std::nullopt, ""},
      {"/usr/local/bin/tool", std::nullopt, ""},
      {"tool", Reason::notAbsolute, ""},
      {"/opt/a/../bin/sh", Reason::parentReference, ""},
      {"/usr/local/../bin/sh", Reason::parentReference, ""},  // before the /usr/local/ exception
      {"/usr/bin/sleep", Reason::protectedPrefix, "/usr/"},
      {"/bin/sh", Reason::protectedPrefix, "/bin/"},
      {"/sbin/ip", Reason::protectedPrefix, "/sbin/"},
      {"/System/Library/x", Reason::protectedPrefix, "/System/"},
      {"/Library/Apple/usr/bin/x", Reason::protectedPrefix, "/Library/Apple/"},
  };
  for (const Case& c : cases) {
    const auto why = whyNotBlockable(c.path);
    ASSERT_EQ(why.has_value(), c.reason.has_value()) << c.path;
    EXPECT_EQ(isBlockablePath(c.path), !c.reason) << c.path;
    if (!why) continue;
    EXPECT_EQ(why->reason, *c.reason) << c.path;
    EXPECT_EQ(why->protectedPrefix, c.prefix) << c.path;
  }
}

}  // namespace
}  // namespace velk

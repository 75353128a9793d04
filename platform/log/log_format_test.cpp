#include "platform/log/log_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace platform {
namespace {

// Each case builds its arguments with makeLogArguments on the same format, so privacy comes from
// the qualifiers in that format. The rendered text is then compared.
TEST(LogFormatTest, RendersArgumentsWithTheirPrivacy) {
  struct Case {
    const char* what;
    std::string rendered;
    std::string expected;
  };
  const std::string path = "/Applications/Secret.app";
  const Case cases[] = {
      {"error entry: domain and code public, description private",
       renderLogMessage("Failed: %{public}s#%{public}ld %{private}s",
                        makeLogArguments("Failed: %{public}s#%{public}ld %{private}s",
                                         std::string("NSCocoaErrorDomain"), -260L,
                                         std::string("no such file"))),
       "Failed: NSCocoaErrorDomain#-260 <private>"},
      {"unqualified text is private, unqualified integer public",
       renderLogMessage("%s holds %ld", makeLogArguments("%s holds %ld", path, 3)),
       "<private> holds 3"},
      {"private integer", renderLogMessage("%{private}d", makeLogArguments("%{private}d", 7)),
       "<private>"},
      {"unsigned shows all 64 bits",
       renderLogMessage("%{public}llu", makeLogArguments("%{public}llu", UINT64_MAX)),
       "18446744073709551615"},
      {"percent signs and text around conversions",
       renderLogMessage("100%% of %{public}s%%", makeLogArguments("100%% of %{public}s%%", "x")),
       "100% of x%"},
      {"a null C string",
       renderLogMessage("%{public}s", makeLogArguments("%{public}s", static_cast<const char*>(nullptr))),
       "(null)"},
      {"private revealed on request",
       renderLogMessage("%{private}s", makeLogArguments("%{private}s", path), true), path},
  };
  for (const Case& c : cases) EXPECT_EQ(c.rendered, c.expected) << c.what;
}

TEST(LogFormatTest, AcceptsOnlyFormatsMatchingTheArgumentTypes) {
  // static_assert makes these checks run at compile time. Only each argument's kind is compared,
  // so std::size_t or int fit %ld regardless of width or signedness.
  static_assert(logFormatMatches<std::string, long, std::string>("%{public}s#%{public}ld %{private}s"));
  static_assert(logFormatMatches<>("no arguments, 100%% sure"));
  static_assert(logFormatMatches<std::size_t>("Block list holds %ld programs"));
  // const char* and std::string_view both convert to string_view, so both count as text.
  static_assert(logFormatMatches<const char*, std::string_view>("%s %{public}s"));
  struct Case {
    const char* what;
    bool accepted;
  };
  // logFormatMatches is constexpr, so it also runs at runtime here; passing these formats to
  // LogFormat would stop the build instead. "%ls" fails because a length letter sits before 's',
  // and "%{public s" fails because no '}' follows.
  const Case cases[] = {
      {"text for an integer", logFormatMatches<std::string>("%ld")},
      {"integer for a text", logFormatMatches<int>("%s")},
      {"too few arguments", logFormatMatches<std::string>("%s %s")},
      {"too many arguments", logFormatMatches<std::string, int>("%s")},
      {"unknown privacy qualifier", logFormatMatches<std::string>("%{secret}s")},
      {"unclosed qualifier", logFormatMatches<std::string>("%{public s")},
      {"lone percent at the end", logFormatMatches<>("100%")},
      {"unsupported conversion", logFormatMatches<int>("%x")},
      {"length on a text", logFormatMatches<std::string>("%ls")},
  };
  // Every one of these must be refused.
  for (const Case& c : cases) EXPECT_FALSE(c.accepted) << c.what;
}

}  // namespace
}  // namespace platform

/*
 * Table tests for parseRequirement: one list of texts that must parse to exact clause lists, and
 * one list of texts that must be refused.
 */
#include "platform/security/code_requirement.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

using Kind = RequirementClause::Kind;

TEST(ParseRequirementTest, AcceptsTheLanguage) {
  struct Case {
    const char* text;
    std::vector<RequirementClause> expected;
  } cases[] = {
      {"anchor apple", {{Kind::anchorApple, ""}}},
      {"anchor apple generic", {{Kind::anchorAppleGeneric, ""}}},
      {"identifier \"velk-app\"", {{Kind::identifier, "velk-app"}}},
      {"identifier = \"velk-app\"", {{Kind::identifier, "velk-app"}}},
      {"certificate leaf[subject.OU] = \"ABCDE12345\"", {{Kind::leafOrganizationalUnit, "ABCDE12345"}}},
      {"certificate leaf [ subject.OU ] = \"X\"", {{Kind::leafOrganizationalUnit, "X"}}},
      {"anchor apple generic and identifier \"velk-app\" and certificate leaf[subject.OU] = "
       "\"ABCDE12345\"",
       {{Kind::anchorAppleGeneric, ""},
        {Kind::identifier, "velk-app"},
        {Kind::leafOrganizationalUnit, "ABCDE12345"}}},
      {"  identifier\t\"a b\"\n", {{Kind::identifier, "a b"}}},
      {"identifier \"a\\\"b\\\\\"", {{Kind::identifier, "a\"b\\"}}},
      {"identifier \"\"", {{Kind::identifier, ""}}},
  };
  for (const auto& c : cases) {
    const auto parsed = parseRequirement(c.text);
    // ASSERT stops the test at the first text that fails to parse, before *parsed could be read
    // from an empty optional.
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

// These fail at different stages: "velk-app" without quotes is a word and not a string, "!" fails
// in the tokenizer, and a trailing "and" or an "or" is left over after the last clause.
TEST(ParseRequirementTest, RejectsEverythingElse) {
  for (const char* text : {
           "",
           "   ",
           "anchor",
           "anchor google",
           "anchor apple generic extra",
           "identifier",
           "identifier velk-app",              // strings are quoted
           "identifier \"velk-app",            // unterminated
           "identifier \"velk-app\\",          // escape at the end
           "identifier \"a\" and",
           "and identifier \"a\"",
           "identifier \"a\" or identifier \"b\"",
           "identifier \"a\" identifier \"b\"",
           "certificate leaf[subject.CN] = \"x\"",
           "certificate root[subject.OU] = \"x\"",
           "certificate leaf[subject.OU] \"x\"",
           "certificate leaf[subject.OU = \"x\"",
           "!anchor apple",
           "(anchor apple)",
           "identifier \"a\"; anchor apple",
       }) {
    EXPECT_FALSE(parseRequirement(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace platform

/*
 * Checks parseLaunchItemDefinition against one table of jobs, each paired with the whole
 * definition it must give. The defaulted equality compares every field, so each case also proves
 * that the fields it does not name stay at their defaults.
 */
#include "inventory/launch_item_definition.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::inventory {
namespace {

using platform::PropertyList;

PropertyList text(std::string value) { return PropertyList::string(std::move(value)); }
PropertyList list(PropertyList::Array elements) { return PropertyList::array(std::move(elements)); }

TEST(LaunchItemDefinitionTest, EachKeyTakesOnlyItsOwnValueTypes) {
  struct Case {
    const char* what;
    PropertyList::Dictionary job;
    // Built with designated initializers, so a case names only the fields it expects to change.
    LaunchItemDefinition expected;
  };
  // "calendar of any type" shows the schedule flag comes from the key's presence alone, even for
  // empty text; "keep alive no conditions" shows an empty dictionary reads as false, unlike one
  // with a condition. "first argument blank" shows the fallback never moves on to the second
  // argument.
  const std::vector<Case> cases = {
      {"empty job", {}, {}},
      {"label trimmed", {{"Label", text("\u00a0 com.example.a\t")}}, {.label = "com.example.a"}},
      {"blank label", {{"Label", text(" \t ")}}, {}},
      {"label not text", {{"Label", PropertyList::integer(1)}}, {}},
      {"keys match case", {{"label", text("a")}, {"runatload", PropertyList::boolean(true)}}, {}},
      {"program trimmed", {{"Program", text("  /usr/bin/tool ")}}, {.programPath = "/usr/bin/tool"}},
      {"relative program kept", {{"Program", text("bin/tool")}}, {.programPath = "bin/tool"}},
      {"program wins over arguments",
       {{"Program", text("/a")}, {"ProgramArguments", list({text("/b")})}},
       {.programPath = "/a"}},
      {"blank program falls back to arguments",
       {{"Program", text("  ")}, {"ProgramArguments", list({text(" /b "), text("-x")})}},
       {.programPath = "/b"}},
      {"program of another type falls back",
       {{"Program", PropertyList::integer(7)}, {"ProgramArguments", list({text("/b")})}},
       {.programPath = "/b"}},
      {"first argument a number", {{"ProgramArguments", list({PropertyList::integer(1), text("/b")})}},
       {}},
      {"first argument blank", {{"ProgramArguments", list({text(""), text("/b")})}}, {}},
      {"empty arguments", {{"ProgramArguments", list({})}}, {}},
      {"arguments not a list", {{"ProgramArguments", text("/b")}}, {}},
      {"keep alive true", {{"KeepAlive", PropertyList::boolean(true)}}, {.keepAlive = true}},
      {"keep alive as number 1", {{"KeepAlive", PropertyList::integer(1)}}, {.keepAlive = true}},
      {"keep alive as number 2", {{"KeepAlive", PropertyList::integer(2)}}, {}},
      {"keep alive conditions",
       {{"KeepAlive", PropertyList::dictionary({{"NetworkState", PropertyList::boolean(false)}})}},
       {.keepAlive = true}},
      {"keep alive no conditions", {{"KeepAlive", PropertyList::dictionary({})}}, {}},
      {"keep alive text", {{"KeepAlive", text("true")}}, {}},
      {"interval 300", {{"StartInterval", PropertyList::integer(300)}},
       {.startIntervalSeconds = 300u}},
      {"interval 1", {{"StartInterval", PropertyList::integer(1)}}, {.startIntervalSeconds = 1u}},
      {"interval 0", {{"StartInterval", PropertyList::integer(0)}}, {}},
      {"interval negative", {{"StartInterval", PropertyList::integer(-5)}}, {}},
      {"interval past 32 bits", {{"StartInterval", PropertyList::integer(5'000'000'000)}},
       {.startIntervalSeconds = 4'294'967'295u}},
      {"interval whole real", {{"StartInterval", PropertyList::real(60.0)}},
       {.startIntervalSeconds = 60u}},
      {"interval fractional real", {{"StartInterval", PropertyList::real(60.5)}}, {}},
      {"interval digits as text", {{"StartInterval", text("300")}}, {}},
      {"run at load", {{"RunAtLoad", PropertyList::boolean(true)}}, {.runAtLoad = true}},
      {"run at load text", {{"RunAtLoad", text("YES")}}, {}},
      {"disabled", {{"Disabled", PropertyList::boolean(true)}}, {.disabled = true}},
      {"disabled as real 1", {{"Disabled", PropertyList::real(1.0)}}, {.disabled = true}},
      {"calendar as empty list", {{"StartCalendarInterval", list({})}},
       {.hasCalendarSchedule = true}},
      {"calendar of any type", {{"StartCalendarInterval", text("")}}, {.hasCalendarSchedule = true}},
  };
  for (const Case& c : cases) {
    // All cases share one EXPECT_EQ, so the trace names the failing case.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parseLaunchItemDefinition(c.job), c.expected);
  }
}

}  // namespace
}  // namespace velk::inventory

/*
 * Checks that an interface built from a protocol description accepts an invocation only when three
 * things hold: its selector is declared, its arguments match the declared kinds in number and
 * order, and the caller's wish for a reply matches whether the method declares a reply kind.
 * Anything else is refused, either as an unknown selector or as wrong arguments.
 */
#include "platform/xpc/xpc_interface.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Check = NSXPCInterface::Check;

TEST(NSXPCInterfaceTest, RefusesWhatTheProtocolDoesNotDeclare) {
  const auto interface = NSXPCInterface::interfaceWithProtocol(
      {"Sample",
       {{"register:", {}, XPCValueKind::boolean},
        {"apply:completionHandler:", {XPCValueKind::data}, XPCValueKind::boolean},
        {"collect:reply:", {XPCValueKind::int64}, XPCValueKind::data},
        {"receive:", {XPCValueKind::data}, std::nullopt}}});

  // One invocation to check. `what` labels a failing case, and `wantsReply` says whether the
  // caller expects an answer.
  struct Case {
    const char* what;
    std::string selector;
    std::vector<XPCValue> arguments;
    bool wantsReply;
    Check expected;
  };
  // Selectors are matched exactly, so "Register:", which differs from the declared "register:"
  // only in case, is still unknown.
  const Case cases[] = {
      {"no arguments and a reply", "register:", {}, true, Check::kAccepted},
      {"data and a reply", "apply:completionHandler:", {Bytes{1}}, true, Check::kAccepted},
      {"int64 and a reply", "collect:reply:", {std::int64_t{2}}, true, Check::kAccepted},
      {"one-way data", "receive:", {Bytes{}}, false, Check::kAccepted},
      {"undeclared selector", "unregister:", {}, true, Check::kUnknownSelector},
      {"selector differing in case", "Register:", {}, true, Check::kUnknownSelector},
      {"bool where data is declared", "apply:completionHandler:", {true}, true, Check::kWrongArguments},
      {"data where int64 is declared", "collect:reply:", {Bytes{2}}, true, Check::kWrongArguments},
      {"missing argument", "apply:completionHandler:", {}, true, Check::kWrongArguments},
      {"extra argument", "receive:", {Bytes{}, Bytes{}}, false, Check::kWrongArguments},
      {"reply asked of a one-way method", "receive:", {Bytes{}}, true, Check::kWrongArguments},
      {"no reply for a method with one", "register:", {}, false, Check::kWrongArguments},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(interface->checkInvocation(c.selector, c.arguments, c.wantsReply), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace platform

/*
 * Vets invocations against a wrapped protocol description. The selector is looked up in the
 * protocol first. Then its reply expectation, argument count and each argument's kind are compared
 * in order, and the first mismatch decides the result.
 */
#include "platform/xpc/xpc_interface.h"

namespace platform {

std::shared_ptr<NSXPCInterface> NSXPCInterface::interfaceWithProtocol(
    XPCProtocolDescription protocol) {
  return std::make_shared<NSXPCInterface>(std::move(protocol));
}

const XPCMethodDescription* NSXPCInterface::methodForSelector(std::string_view selector) const {
  return protocol_.method(selector);
}

NSXPCInterface::Check NSXPCInterface::checkInvocation(std::string_view selector,
                                                      std::span<const XPCValue> arguments,
                                                      bool wantsReply) const {
  const XPCMethodDescription* method = methodForSelector(selector);
  if (method == nullptr) return Check::kUnknownSelector;
  // Checking the count first keeps the loop's indexing within method->arguments; for example, two
  // arguments against three declared fails here.
  if (method->reply.has_value() != wantsReply || arguments.size() != method->arguments.size()) {
    return Check::kWrongArguments;
  }
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (kindOfValue(arguments[i]) != method->arguments[i]) return Check::kWrongArguments;
  }
  return Check::kAccepted;
}

}  // namespace platform

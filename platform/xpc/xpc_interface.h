#pragma once

// NSXPCInterface: the protocol one side of a connection exports or expects of the other, used to
// refuse messages that the protocol does not declare before they reach any object.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xpc/protocol_description.h"
#include "platform/xpc/xpc_message.h"

namespace platform {

class NSXPCInterface {
 public:
  enum class Check { kAccepted, kUnknownSelector, kWrongArguments };

  static std::shared_ptr<NSXPCInterface> interfaceWithProtocol(XPCProtocolDescription protocol);

  const XPCProtocolDescription& protocol() const { return protocol_; }

  // Null when the protocol does not declare the selector.
  const XPCMethodDescription* methodForSelector(std::string_view selector) const;

  // Whether an invocation fits a method of the protocol: the selector is declared, the arguments
  // have the declared types in order, and a reply is asked for exactly when the method has one.
  Check checkInvocation(std::string_view selector, std::span<const XPCValue> arguments,
                        bool wantsReply) const;

  explicit NSXPCInterface(XPCProtocolDescription protocol) : protocol_(std::move(protocol)) {}

 private:
  XPCProtocolDescription protocol_;
};

}  // namespace platform

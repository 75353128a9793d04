#pragma once

// The protocol that the XPC tests and their peer program (tools/velk-xpc-peer) speak.

#include "platform/xpc/protocol_description.h"

namespace platform::testing {

inline const XPCProtocolDescription& xpcTestProtocol() {
  static const XPCProtocolDescription protocol{
      "XPCTestProtocol",
      {
          {"note:", {XPCValueKind::data}, std::nullopt},                   // one-way
          {"echo:reply:", {XPCValueKind::data}, XPCValueKind::data},       // replies with its data
          {"hold:reply:", {XPCValueKind::data}, XPCValueKind::data},       // never replies
          {"flag:reply:", {XPCValueKind::boolean}, XPCValueKind::boolean}, // replies with !flag
      }};
  return protocol;
}

}  // namespace platform::testing

#pragma once

// What an XPC interface is made from: the methods of a protocol with the kinds of their arguments
// and of their reply. A connection uses it to reject unknown selectors and mistyped arguments.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The value kinds that cross a connection.
enum class XPCValueKind { data, boolean, int64 };

struct XPCMethodDescription {
  std::string selector;                    // e.g. "applyEnforcementPolicy:completionHandler:"
  std::vector<XPCValueKind> arguments;     // in order, without the reply block
  std::optional<XPCValueKind> reply;       // the one value of the reply block; none = one-way
};

struct XPCProtocolDescription {
  std::string name;
  std::vector<XPCMethodDescription> methods;  // in declaration order

  // The method with this selector, or nullptr.
  const XPCMethodDescription* method(std::string_view selector) const {
    for (const auto& m : methods) {
      if (m.selector == selector) return &m;
    }
    return nullptr;
  }
};

}  // namespace platform

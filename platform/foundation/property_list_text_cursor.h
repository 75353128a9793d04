#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/property_list.h"

namespace platform {

// What the readers of the two text formats share: a place in the bytes, past an optional UTF-8
// byte-order mark, and the first reason for refusing them.
class PropertyListTextCursor {
 public:
  // `value` as the reader gave it; when it is nothing, `why` is set to the first reason.
  std::optional<PropertyList> outcome(std::optional<PropertyList> value, std::string& why) const {
    if (!value) why = why_.empty() ? "not a property list" : why_;
    return value;
  }

 protected:
  explicit PropertyListTextCursor(std::string_view text) : text_(text) {
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (text_.starts_with(kByteOrderMark)) at_ = kByteOrderMark.size();
  }

  // Keeps the first reason only: later ones follow from it.
  std::nullopt_t fail(std::string_view why) {
    if (why_.empty()) why_ = why;
    return std::nullopt;
  }
  bool failed(std::string_view why) {
    fail(why);
    return false;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::string why_;
};

}  // namespace platform

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/property_list.h"
#include "platform/foundation/property_list_cost.h"

namespace platform {

// What the readers of the two text formats share: a place in the UTF-8 text, what has been made
// of it so far, and the first reason for refusing it.
class PropertyListTextCursor {
 public:
  // `value` as the reader gave it; when it is nothing, `why` is set to the first reason.
  std::optional<PropertyList> outcome(std::optional<PropertyList> value, std::string& why) const {
    if (!value) why = why_.empty() ? "not a property list" : why_;
    return value;
  }

 protected:
  explicit PropertyListTextCursor(std::string_view text) : text_(text) {}

  // Keeps the first reason only: later ones follow from it.
  std::nullopt_t fail(std::string_view why) {
    if (why_.empty()) why_ = why;
    return std::nullopt;
  }
  bool failed(std::string_view why) {
    fail(why);
    return false;
  }

  // Counts one more object (a value or a key) holding `bytes` bytes of text or data; false once
  // the list holds more than a property list may.
  bool made(std::uint64_t bytes) { return cost_.add({1, bytes}) || failed("holding too much"); }
  bool made(const PropertyList& value) {
    const std::string* text = value.stringValue();
    const PropertyList::Data* data = value.dataValue();
    return made(text != nullptr ? text->size() : data != nullptr ? data->size() : 0);
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::string why_;

 private:
  PropertyListCost cost_;
};

}  // namespace platform

#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/property_list.h"

namespace platform {

// Reads a property list in the XML format, from well-formed UTF-8 text (see
// property_list_text_encoding.h): the prolog (XML declaration, comments, processing
// instructions, a document type), then either a <plist> element holding one value or a bare
// value element. Text takes the five named entities, character references, CDATA sections and
// comments; its line ends ("\r\n", a lone "\r") read as "\n". A date is YYYY-MM-DDTHH:MM:SSZ in
// UTC, any year of four digits, in the Gregorian calendar from 1582-10-15 on and the Julian one
// before, as the platform reads it.
//
// A pure function of the bytes: time linear in the input (each byte is looked at a bounded
// number of times; dictionary keys are sorted as they are inserted), nesting bounded by
// NSPropertyListSerialization::kMaxNestingDepth, what is made by its kMaxObjects and
// kMaxTextBytes, and memory in proportion to the input, since the format has no shared objects.
// Nothing, with `why` set, when the bytes are not such a document.
std::optional<PropertyList> readXMLPropertyList(std::string_view bytes, std::string& why);

}  // namespace platform

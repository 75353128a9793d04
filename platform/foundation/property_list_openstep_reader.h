#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/property_list.h"

namespace platform {

// Reads a property list in the old OpenStep text format:
//
//   { Label = com.example.legacy; ProgramArguments = ( "/usr/bin/tool", "-d" ); }
//
// Dictionaries `{ key = value; ... }` (every entry ends with ';'), arrays `( a, b )` (a trailing
// comma allowed), strings quoted with '"' or '\'' or unquoted (letters, digits and _ $ / : . -),
// data `<0fa1 b2>` (hex digit pairs, white space anywhere), /* */ and // comments. Escapes in a
// quoted string: \a \b \f \n \r \t \v, \U with up to four hex digits (UTF-16, surrogate pairs
// joined), \ and up to three octal digits (the code point of that number), and \ before any other
// character stands for that character. The format has no numbers, booleans or dates: every
// scalar is text. `bytes` is well-formed UTF-8 text (see property_list_text_encoding.h).
//
// A pure function of the bytes: each byte is looked at a bounded number of times (dictionary
// keys are sorted as they are inserted), nesting is bounded by
// NSPropertyListSerialization::kMaxNestingDepth, and what is made by its kMaxObjects and
// kMaxTextBytes; memory is in proportion to the input, since the format has no shared objects.
// Nothing, with `why` set, when the bytes are not such a property list.
std::optional<PropertyList> readOpenStepPropertyList(std::string_view bytes, std::string& why);

}  // namespace platform

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/foundation/property_list.h"

namespace platform {

// Reads a property list in the binary format: the header "bplist00", the objects, a table of
// their offsets and a 32-byte trailer (sizes of an offset and of a reference, the number of
// objects, the top object, where the table starts), all big-endian.
//
// Objects: booleans, integers of 1, 2, 4 or 8 bytes (a 16-byte one when it fits in 64 bits),
// reals of 4 or 8 bytes, dates (a double of seconds from 2001-01-01 UTC), data, ASCII and
// UTF-16 texts, arrays, sets (read as arrays) and dictionaries whose keys are texts. Anything
// else (null, fill, UIDs and unknown markers), a reference out of range, a cycle or truncated
// input is refused. Text is made well-formed: bytes of an ASCII text that are not UTF-8 and
// lone UTF-16 surrogates become U+FFFD.
//
// An object that several others refer to is read once and shared by them, so time and memory
// are linear in the input; the value is still bounded as the tree it stands for (see
// PropertyListCost), and so is its nesting. Nothing, with `why` set, when the bytes are not such
// a property list.
std::optional<PropertyList> readBinaryPropertyList(std::span<const std::uint8_t> bytes,
                                                   std::string& why);

}  // namespace platform

/*
 * Reads the binary property-list format into PropertyList values. The trailer is read first to
 * learn the field widths, the object count, the top object and where the offset table starts. The
 * reader then walks down from the top object, turning references into offsets. Each offset is read
 * once into a Slot in slots_, which records its value, its cost as a tree and its height, and
 * shared uses then reuse that Slot. Depth, cycles and the tree-size bounds are checked as each
 * reference is followed, and the first failure reason is kept for the caller.
 */
#include "platform/foundation/property_list_binary_reader.h"

#include <bit>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/foundation/property_list_cost.h"
#include "platform/foundation/unicode_text.h"

namespace platform {
namespace {

constexpr std::string_view kMagic = "bplist00";
// The trailer is the last 32 bytes: 6 unused, then one byte each for the offset and reference
// sizes, then 8 bytes each for the object count, the top object and the table start.
constexpr std::uint64_t kTrailerSize = 32;

// Object kinds: the high nibble of an object's marker byte.
enum Kind : std::uint8_t {
  kSimple = 0x0,  // false (0x08) and true (0x09)
  kInteger = 0x1,
  kReal = 0x2,
  kDate = 0x3,
  kData = 0x4,
  kASCIIString = 0x5,
  kUTF16String = 0x6,
  kArray = 0xA,
  kSet = 0xC,
  kDictionary = 0xD,
};

// One reader is built per input. document() reads the trailer before any object, because every
// later lookup uses its sizes and bounds.
class BinaryReader {
 public:
  explicit BinaryReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::optional<PropertyList> document() {
    if (!readTrailer()) return std::nullopt;
    // The top object starts at depth 1, the same depth the writer gives a value's root.
    const Slot* top = object(topObject_, 1);
    if (top == nullptr) return std::nullopt;
    return top->value;
  }

  const std::string& why() const { return why_; }

 private:
  // An object read at one offset: its value, what it costs as a tree, and how many levels of
  // nesting it spans (1 for a scalar).
  struct Slot {
    // Stays empty only while the slot is open or after a failed read; every successfully returned
    // slot holds a value.
    std::optional<PropertyList> value;
    PropertyListCost cost;
    int height = 1;
    bool open = false;  // being read: a reference to it now is a cycle
  };

  // Only the first reason is kept, so the innermost failure wins over the generic reasons the
  // callers report as the failure unwinds.
  std::nullptr_t fail(std::string_view why) {
    if (why_.empty()) why_ = why;
    return nullptr;
  }
  bool failed(std::string_view why) {
    fail(why);
    return false;
  }

  // A big-endian unsigned integer of `width` bytes (1 to 8) at `at`, when it lies before `end`.
  std::optional<std::uint64_t> unsignedAt(std::uint64_t at, std::uint64_t width,
                                          std::uint64_t end) const {
    // Reads are bounded by `end`. For example, width 2 at offset 10 with end 11 leaves 1 byte, so
    // the result is nothing. The check is written as end - at so that it cannot overflow.
    if (width == 0 || width > 8 || at > end || end - at < width) return std::nullopt;
    std::uint64_t value = 0;
    for (std::uint64_t k = 0; k < width; ++k) value = value << 8 | bytes_[at + k];
    return value;
  }

  bool readTrailer() {
    if (bytes_.size() < kMagic.size() + kTrailerSize ||
        std::memcmp(bytes_.data(), kMagic.data(), kMagic.size()) != 0) {
      return failed("not a binary property list");
    }
    const std::uint64_t size = bytes_.size();
    objectsEnd_ = size - kTrailerSize;
    offsetSize_ = bytes_[objectsEnd_ + 6];
    referenceSize_ = bytes_[objectsEnd_ + 7];
    const auto count = unsignedAt(objectsEnd_ + 8, 8, size);
    const auto top = unsignedAt(objectsEnd_ + 16, 8, size);
    const auto table = unsignedAt(objectsEnd_ + 24, 8, size);
    // The input holds at least 40 bytes, so the three 8-byte reads always succeed. The final check
    // makes count entries of offsetSize_ bytes fit between the table start and the trailer.
    if (offsetSize_ == 0 || offsetSize_ > 8 || referenceSize_ == 0 || referenceSize_ > 8 ||
        *count == 0 || *top >= *count || *table < kMagic.size() || *table > objectsEnd_ ||
        *count > (objectsEnd_ - *table) / offsetSize_) {
      return failed("malformed trailer");
    }
    objectCount_ = *count;
    topObject_ = *top;
    offsetTable_ = *table;
    return true;
  }

  // The count of an object with marker `marker` at `offset` (the low nibble, or an integer
  // object after the marker when the nibble is 0xF); `contentAt` is set past it.
  std::optional<std::uint64_t> countOf(std::uint64_t offset, std::uint8_t marker,
                                       std::uint64_t& contentAt) const {
    // For example, marker 0x5F followed by 0x10 0x14 is a one-byte integer giving a count of 20,
    // and contentAt ends at offset + 3.
    contentAt = offset + 1;
    if ((marker & 0x0F) != 0x0F) return marker & 0x0F;
    if (contentAt >= objectsEnd_ || bytes_[contentAt] >> 4 != kInteger ||
        (bytes_[contentAt] & 0x0F) > 3) {
      return std::nullopt;
    }
    // The integer's low nibble n gives a width of 1 << n, so 0 to 3 mean 1, 2, 4 or 8 bytes.
    const std::uint64_t width = std::uint64_t{1} << (bytes_[contentAt] & 0x0F);
    const auto count = unsignedAt(contentAt + 1, width, objectsEnd_);
    contentAt += 1 + width;
    return count;
  }

  // The object numbered `index`, read at nesting level `depth`; null (and why_ set) when it
  // cannot be read or would make the value too large or too deep.
  const Slot* object(std::uint64_t index, int depth) {
    constexpr int kMaxDepth = NSPropertyListSerialization::kMaxNestingDepth;
    if (index >= objectCount_) return fail("a reference out of range");
    // The offset entry may not reach past objectsEnd_, and the object must start after the header
    // and before the trailer.
    const auto offset = unsignedAt(offsetTable_ + index * offsetSize_, offsetSize_, objectsEnd_);
    if (!offset || *offset < kMagic.size() || *offset >= objectsEnd_) {
      return fail("an object out of range");
    }
    // Objects are kept by offset, so that table entries that name one place share it too.
    auto [it, fresh] = slots_.try_emplace(*offset);
    Slot& slot = it->second;
    if (!fresh) {
      if (slot.open) return fail("a cycle of references");
      // A shared object is checked against the depth of this use. One of height 3 reached at depth
      // 511 would end at 513, beyond 512, so it is refused even though it was read elsewhere.
      if (depth + slot.height - 1 > kMaxDepth) return fail("too deeply nested");
      return &slot;
    }
    if (depth > kMaxDepth) return fail("too deeply nested");
    // open stays set while the object's children are read, so a reference back to it is reported
    // as a cycle.
    slot.open = true;
    if (!read(*offset, depth, slot)) return nullptr;
    slot.open = false;
    return &slot;
  }

  bool read(std::uint64_t offset, int depth, Slot& slot) {
    const std::uint8_t marker = bytes_[offset];
    const std::uint8_t kind = marker >> 4;
    const std::uint8_t low = marker & 0x0F;
    // Every object counts as one, with no bytes; text, data and children add to this.
    slot.cost = {1, 0};
    switch (kind) {
      case kSimple:
        if (low != 0x8 && low != 0x9) return failed("an unsupported object");
        slot.value = PropertyList::boolean(low == 0x9);
        return true;
      case kInteger:
        return integer(offset + 1, low, slot);
      case kReal:
      case kDate: {
        // Reals may be 4 or 8 bytes (low nibble 2 or 3), while dates must be 8 bytes.
        if ((kind == kReal && low != 2 && low != 3) || (kind == kDate && low != 3)) {
          return failed("an unsupported object");
        }
        const auto bits = unsignedAt(offset + 1, std::uint64_t{1} << low, objectsEnd_);
        if (!bits) return failed("a truncated object");
        // A 4-byte real is widened from float to double, so 0.5F reads as exactly 0.5.
        const double value =
            low == 2 ? std::bit_cast<float>(static_cast<std::uint32_t>(*bits))
                     : std::bit_cast<double>(*bits);
        slot.value = kind == kReal ? PropertyList::real(value)
                                   : PropertyList::date(PropertyList::Date{value});
        return true;
      }
      case kData:
      case kASCIIString:
      case kUTF16String:
        return bytesObject(offset, marker, slot);
      case kArray:
      case kSet:
      case kDictionary:
        return container(offset, marker, depth, slot);
      default:
        return failed("an unsupported object");
    }
  }

  bool integer(std::uint64_t at, std::uint8_t low, Slot& slot) {
    if (low > 4) return failed("an unsupported object");
    if (low == 4) {
      // 16 bytes, as writers store an unsigned value of 2^63 or more: kept when the high half
      // only extends the low one, by the low half's bits.
      const auto high = unsignedAt(at, 8, objectsEnd_);
      const auto value = unsignedAt(at + 8, 8, objectsEnd_);
      if (!high || !value) return failed("a truncated object");
      // Accepts a high half of 0, which reads the low bits as a signed value, so 2^64 - 1 becomes
      // -1. It also accepts a high half of all ones over a low half whose top bit is set, which is
      // a negative number that fits, such as -5.
      if (*high != 0 && !(*high == ~std::uint64_t{0} && (*value >> 63) != 0)) {
        return failed("an integer beyond 64 bits");
      }
      slot.value = PropertyList::integer(static_cast<std::int64_t>(*value));
      return true;
    }
    // 1, 2 and 4 bytes are unsigned; 8 bytes are the bits of a signed number.
    const auto value = unsignedAt(at, std::uint64_t{1} << low, objectsEnd_);
    if (!value) return failed("a truncated object");
    slot.value = PropertyList::integer(static_cast<std::int64_t>(*value));
    return true;
  }

  bool bytesObject(std::uint64_t offset, std::uint8_t marker, Slot& slot) {
    std::uint64_t at = 0;
    const auto count = countOf(offset, marker, at);
    // The count of a UTF-16 text is in 2-byte units, so its byte length is twice the count.
    const std::uint64_t unit = marker >> 4 == kUTF16String ? 2 : 1;
    // Division is used so that a huge count cannot overflow when compared with the bytes that
    // remain.
    if (!count || at > objectsEnd_ || *count > (objectsEnd_ - at) / unit) {
      return failed("a truncated object");
    }
    const std::uint8_t* begin = bytes_.data() + at;
    if (marker >> 4 == kData) {
      slot.value = PropertyList::data(PropertyList::Data(begin, begin + *count));
      slot.cost.bytes = *count;
    } else {
      std::string text =
          marker >> 4 == kASCIIString
              ? decodeUTF8Replacing(std::string_view(reinterpret_cast<const char*>(begin), *count))
              : utf16BigEndianText(begin, *count);
      // Text is charged by its decoded UTF-8 size, which can differ from the count stored in the
      // file.
      slot.cost.bytes = text.size();
      slot.value = PropertyList::string(std::move(text));
    }
    return slot.cost.bytes <= NSPropertyListSerialization::kMaxTextBytes ||
           failed("holding too much");
  }

  static std::string utf16BigEndianText(const std::uint8_t* units, std::uint64_t count) {
    std::string text;
    // Reserves one byte per unit, which is a floor; characters outside ASCII take more and grow
    // the string.
    text.reserve(count);
    const auto unitAt = [&](std::uint64_t k) -> char32_t {
      return static_cast<char32_t>(units[2 * k] << 8 | units[2 * k + 1]);
    };
    for (std::uint64_t k = 0; k < count; ++k) {
      const char32_t unit = unitAt(k);
      if (unit >= 0xD800 && unit <= 0xDBFF && k + 1 < count && unitAt(k + 1) >= 0xDC00 &&
          unitAt(k + 1) <= 0xDFFF) {
        // For example, D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        appendUTF8(text, 0x10000 + ((unit - 0xD800) << 10) + (unitAt(k + 1) - 0xDC00));
        ++k;
      } else {
        appendUTF8(text, unit);  // a lone surrogate becomes U+FFFD
      }
    }
    return text;
  }

  bool container(std::uint64_t offset, std::uint8_t marker, int depth, Slot& slot) {
    std::uint64_t at = 0;
    const auto count = countOf(offset, marker, at);
    const bool dictionary = marker >> 4 == kDictionary;
    // A dictionary stores all its key references, then all its value references, so it has twice
    // its count in references.
    const std::uint64_t references = dictionary && count ? *count * 2 : count.value_or(0);
    // The count is compared with objectsEnd_ first, so a doubled count that wrapped around is
    // never trusted.
    if (!count || at > objectsEnd_ || *count > objectsEnd_ ||
        references > (objectsEnd_ - at) / referenceSize_) {
      return failed("a truncated object");
    }
    // Reads reference k one level deeper. It raises this slot's height and adds the child's cost,
    // failing as soon as the running total passes a bound.
    const auto child = [&](std::uint64_t k) -> const Slot* {
      const auto index = unsignedAt(at + k * referenceSize_, referenceSize_, objectsEnd_);
      const Slot* found = index ? object(*index, depth + 1) : fail("a truncated object");
      if (found == nullptr) return nullptr;
      slot.height = std::max(slot.height, found->height + 1);
      if (!slot.cost.add(found->cost)) return fail("holding too much");
      return found;
    };
    if (!dictionary) {
      PropertyList::Array elements;
      elements.reserve(*count);
      for (std::uint64_t k = 0; k < *count; ++k) {
        const Slot* element = child(k);
        if (element == nullptr) return false;
        // Copies the PropertyList handle, which shares the child's node rather than copying its
        // content.
        elements.push_back(*element->value);
      }
      slot.value = PropertyList::array(std::move(elements));
      return true;
    }
    PropertyList::Dictionary entries;
    for (std::uint64_t k = 0; k < *count; ++k) {
      const Slot* key = child(k);
      if (key == nullptr) return false;
      const std::string* text = key->value->stringValue();
      // Only keys are checked for text; values may be of any kind.
      if (text == nullptr) return failed("a dictionary key that is not text");
      const Slot* value = child(*count + k);
      if (value == nullptr) return false;
      // When a key repeats, the later entry replaces the earlier one. Both still counted toward
      // the cost when they were read.
      entries.insert_or_assign(*text, *value->value);
    }
    slot.value = PropertyList::dictionary(std::move(entries));
    return true;
  }

  std::span<const std::uint8_t> bytes_;
  std::uint64_t objectsEnd_ = 0;  // where the trailer starts
  std::uint64_t offsetSize_ = 0;
  std::uint64_t referenceSize_ = 0;
  std::uint64_t objectCount_ = 0;
  std::uint64_t topObject_ = 0;
  std::uint64_t offsetTable_ = 0;
  std::unordered_map<std::uint64_t, Slot> slots_;  // by offset; elements never move
  std::string why_;
};

}  // namespace

std::optional<PropertyList> readBinaryPropertyList(std::span<const std::uint8_t> bytes,
                                                   std::string& why) {
  BinaryReader reader(bytes);
  std::optional<PropertyList> value = reader.document();
  // Falls back to a generic reason when the reader failed without setting one.
  if (!value) why = reader.why().empty() ? "not a property list" : reader.why();
  return value;
}

}  // namespace platform

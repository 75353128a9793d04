/*
 * Compares and hashes protobuf messages of any type by walking their descriptors through
 * reflection, so no per-type code is needed. messagesEqual first checks that both messages share a
 * descriptor, then compares each field through fieldsEqual, and finally compares the serialised
 * unknown fields. fieldsEqual reads values with FieldReader and compares them in valuesEqual,
 * which recurses into nested messages. messageHash feeds the type name, each present field's
 * number and value, and the unknown bytes into a Hasher. hashValue mirrors valuesEqual case by
 * case, so values that compare equal feed the same bytes.
 */
#include "schema/support/message_equality.h"

#include <bit>
#include <cstdint>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

namespace velk::schema {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Serialising puts the unknown fields into one byte string that can be compared and hashed; an
// empty set yields an empty string without serialising. Records keep their stored order, so the
// same records stored in another order give different bytes.
std::string unknownBytes(const Message& message) {
  std::string bytes;
  const auto& unknown = message.GetReflection()->GetUnknownFields(message);
  if (!unknown.empty()) unknown.SerializeToString(&bytes);
  return bytes;
}

// Element `index` of a repeated field, or the singular value when index < 0.
class FieldReader {
 public:
  // Holds references only, so the message and descriptor must outlive the reader.
  FieldReader(const Message& message, const FieldDescriptor& field, int index)
      : message_(message), reflection_(*message.GetReflection()), field_(field), index_(index) {}

  std::int32_t int32() const {
    return repeated() ? reflection_.GetRepeatedInt32(message_, &field_, index_)
                      : reflection_.GetInt32(message_, &field_);
  }
  std::int64_t int64() const {
    return repeated() ? reflection_.GetRepeatedInt64(message_, &field_, index_)
                      : reflection_.GetInt64(message_, &field_);
  }
  std::uint32_t uint32() const {
    return repeated() ? reflection_.GetRepeatedUInt32(message_, &field_, index_)
                      : reflection_.GetUInt32(message_, &field_);
  }
  std::uint64_t uint64() const {
    return repeated() ? reflection_.GetRepeatedUInt64(message_, &field_, index_)
                      : reflection_.GetUInt64(message_, &field_);
  }
  float floatValue() const {
    return repeated() ? reflection_.GetRepeatedFloat(message_, &field_, index_)
                      : reflection_.GetFloat(message_, &field_);
  }
  double doubleValue() const {
    return repeated() ? reflection_.GetRepeatedDouble(message_, &field_, index_)
                      : reflection_.GetDouble(message_, &field_);
  }
  bool boolValue() const {
    return repeated() ? reflection_.GetRepeatedBool(message_, &field_, index_)
                      : reflection_.GetBool(message_, &field_);
  }
  int enumNumber() const {
    return repeated() ? reflection_.GetRepeatedEnumValue(message_, &field_, index_)
                      : reflection_.GetEnumValue(message_, &field_);
  }
  // The runtime may return a reference into scratch instead of its own storage, so scratch must
  // live as long as the returned reference is used.
  const std::string& string(std::string* scratch) const {
    return repeated() ? reflection_.GetRepeatedStringReference(message_, &field_, index_, scratch)
                      : reflection_.GetStringReference(message_, &field_, scratch);
  }
  const Message& message() const {
    return repeated() ? reflection_.GetRepeatedMessage(message_, &field_, index_)
                      : reflection_.GetMessage(message_, &field_);
  }

 private:
  // Any non-negative index goes straight to the repeated getters, so it must be below FieldSize.
  bool repeated() const { return index_ >= 0; }

  const Message& message_;
  const Reflection& reflection_;
  const FieldDescriptor& field_;
  int index_;
};

// Floating types use ==, so NaN equals nothing and -0.0 equals +0.0. Enums compare by number, so
// unrecognised numbers compare like known ones.
bool valuesEqual(const FieldReader& a, const FieldReader& b, FieldDescriptor::CppType type) {
  switch (type) {
    case FieldDescriptor::CPPTYPE_INT32:
      return a.int32() == b.int32();
    case FieldDescriptor::CPPTYPE_INT64:
      return a.int64() == b.int64();
    case FieldDescriptor::CPPTYPE_UINT32:
      return a.uint32() == b.uint32();
    case FieldDescriptor::CPPTYPE_UINT64:
      return a.uint64() == b.uint64();
    case FieldDescriptor::CPPTYPE_FLOAT:
      return a.floatValue() == b.floatValue();
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return a.doubleValue() == b.doubleValue();
    case FieldDescriptor::CPPTYPE_BOOL:
      return a.boolValue() == b.boolValue();
    case FieldDescriptor::CPPTYPE_ENUM:
      return a.enumNumber() == b.enumNumber();
    case FieldDescriptor::CPPTYPE_STRING: {
      // Each side gets its own scratch string, because each returned reference may point into its
      // own scratch and both must stay alive through the comparison.
      std::string scratchA;
      std::string scratchB;
      return a.string(&scratchA) == b.string(&scratchB);
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // The recursion gives nested messages the same type check, field walk and unknown-byte
      // comparison.
      return messagesEqual(a.message(), b.message());
  }
  // Reached only for a CppType that no case names; such a value compares unequal.
  return false;
}

// Repeated fields match when their sizes match and their elements match pairwise in order, so [a,
// b] and [b, a] differ. A singular field with presence must be set on both or unset on both, and
// unset on both counts as equal without reading values. Implicit-presence fields compare by stored
// value alone.
bool fieldsEqual(const Message& a, const Message& b, const FieldDescriptor& field) {
  const Reflection& ra = *a.GetReflection();
  const Reflection& rb = *b.GetReflection();
  if (field.is_repeated()) {
    const int count = ra.FieldSize(a, &field);
    if (count != rb.FieldSize(b, &field)) return false;
    for (int i = 0; i < count; ++i) {
      if (!valuesEqual(FieldReader(a, field, i), FieldReader(b, field, i), field.cpp_type())) {
        return false;
      }
    }
    return true;
  }
  // Oneof members and message fields take this path, so two messages with different oneof members
  // set differ here even when both members are empty.
  if (field.has_presence()) {
    const bool setA = ra.HasField(a, &field);
    if (setA != rb.HasField(b, &field)) return false;
    if (!setA) return true;
  }
  return valuesEqual(FieldReader(a, field, -1), FieldReader(b, field, -1), field.cpp_type());
}

// FNV-1a over the bytes fed to it, with a final mix.
class Hasher {
 public:
  void bytes(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
      // Each byte is XORed into the state and then multiplied by the 64-bit FNV prime, so the
      // order of the bytes affects the result.
      state_ = (state_ ^ p[i]) * 0x100000001b3ULL;
    }
  }
  template <typename T>
  void value(T v) {
    // Feeds sizeof(v) bytes of the value as it sits in memory, in native byte order.
    bytes(&v, sizeof v);
  }
  void text(const std::string& s) {
    // Feeding the length before the characters keeps ("ab", "c") and ("a", "bc") from producing
    // the same byte stream.
    value(s.size());
    bytes(s.data(), s.size());
  }
  std::uint64_t result() const {
    std::uint64_t h = state_;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
  }

 private:
  // Each Hasher starts from the FNV-1a offset basis, so a nested message's hash does not depend on
  // where that message sits.
  std::uint64_t state_ = 0xcbf29ce484222325ULL;
};

// +0.0 for either zero, so that the hash agrees with numeric equality.
double canonical(double v) { return v == 0.0 ? 0.0 : v; }

// For floats, -0.0F widens to -0.0, which canonical turns into +0.0, so both zeros feed the same
// eight bytes. NaN may feed differing bit patterns; that is allowed because NaN never compares
// equal.
void hashValue(Hasher& hasher, const FieldReader& reader, FieldDescriptor::CppType type) {
  switch (type) {
    case FieldDescriptor::CPPTYPE_INT32:
      hasher.value(static_cast<std::int64_t>(reader.int32()));
      return;
    case FieldDescriptor::CPPTYPE_INT64:
      hasher.value(reader.int64());
      return;
    case FieldDescriptor::CPPTYPE_UINT32:
      hasher.value(static_cast<std::uint64_t>(reader.uint32()));
      return;
    case FieldDescriptor::CPPTYPE_UINT64:
      hasher.value(reader.uint64());
      return;
    case FieldDescriptor::CPPTYPE_FLOAT:
      hasher.value(std::bit_cast<std::uint64_t>(canonical(reader.floatValue())));
      return;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      hasher.value(std::bit_cast<std::uint64_t>(canonical(reader.doubleValue())));
      return;
    case FieldDescriptor::CPPTYPE_BOOL:
      hasher.value(static_cast<std::uint8_t>(reader.boolValue() ? 1 : 0));
      return;
    case FieldDescriptor::CPPTYPE_ENUM:
      hasher.value(static_cast<std::int64_t>(reader.enumNumber()));
      return;
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      hasher.text(reader.string(&scratch));
      return;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // A nested message is hashed with its own Hasher, and only its result, widened to 64 bits,
      // is fed here.
      hasher.value(static_cast<std::uint64_t>(messageHash(reader.message())));
      return;
  }
}

// Whether an implicit-presence field differs from its zero value under equality (so -0.0 counts
// as zero here although the encoder writes it).
bool implicitFieldNonZero(const Message& message, const FieldDescriptor& field) {
  const Reflection& r = *message.GetReflection();
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_FLOAT:
      // With -0.0F the comparison is false, so the field is skipped exactly like a +0.0F one,
      // matching valuesEqual, which finds the two equal.
      return r.GetFloat(message, &field) != 0.0F;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return r.GetDouble(message, &field) != 0.0;
    default:
      return r.HasField(message, &field);
  }
}

// Fields are fed in declaration order. An absent singular field or an empty list feeds nothing,
// matching fieldsEqual, where unset-on-both and empty-on-both are equal.
void hashMessage(Hasher& hasher, const Message& message) {
  const Descriptor& descriptor = *message.GetDescriptor();
  const Reflection& reflection = *message.GetReflection();
  // Feeding the type's full name first makes messages of different types usually hash apart.
  hasher.text(descriptor.full_name());
  for (int i = 0; i < descriptor.field_count(); ++i) {
    const FieldDescriptor& field = *descriptor.field(i);
    if (field.is_repeated()) {
      const int count = reflection.FieldSize(message, &field);
      if (count == 0) continue;
      hasher.value(field.number());
      hasher.value(count);
      for (int j = 0; j < count; ++j) hashValue(hasher, FieldReader(message, field, j), field.cpp_type());
      continue;
    }
    // A field with explicit presence that is set to 0 still feeds its number and value, while an
    // implicit field holding zero feeds nothing, as fieldsEqual requires.
    const bool present = field.has_presence() ? reflection.HasField(message, &field)
                                              : implicitFieldNonZero(message, field);
    if (!present) continue;
    hasher.value(field.number());
    hashValue(hasher, FieldReader(message, field, -1), field.cpp_type());
  }
  hasher.text(unknownBytes(message));
}

}  // namespace

bool messagesEqual(const Message& a, const Message& b) {
  // No shortcut for &a == &b: a message holding a NaN is not equal to itself.
  const Descriptor* descriptor = a.GetDescriptor();
  // Descriptor pointers are compared, so types whose field numbers and bytes coincide are still
  // unequal. Only after this check can one descriptor's field list serve both messages.
  if (descriptor != b.GetDescriptor()) return false;
  for (int i = 0; i < descriptor->field_count(); ++i) {
    if (!fieldsEqual(a, b, *descriptor->field(i))) return false;
  }
  // Unknown fields are compared last, as bytes; those inside nested messages are reached through
  // the recursion in valuesEqual.
  return unknownBytes(a) == unknownBytes(b);
}

std::size_t messageHash(const Message& message) {
  Hasher hasher;
  hashMessage(hasher, message);
  return static_cast<std::size_t>(hasher.result());
}

}  // namespace velk::schema

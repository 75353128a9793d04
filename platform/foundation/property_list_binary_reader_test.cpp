/*
 * Tests the binary reader through NSPropertyListSerialization by building lists byte by byte. The
 * helpers write markers, texts and containers and then lay out the header, objects, offset table
 * and trailer. The tests cover every supported object kind, exact dates, sharing of repeated
 * objects, the tree-size bounds, and a range of malformed or too-deep lists, each of which must
 * fail as corrupt.
 */
#include "platform/foundation/property_list_binary_reader.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Goes through the public entry point, so detection of the binary header and the mapping of
// failures to NSError are tested as well.
std::optional<PropertyList> parseBinary(const Bytes& bytes, NSError* error = nullptr) {
  return NSPropertyListSerialization::propertyListWithData(bytes, error);
}

// Writes the top byte first; for example, 0x1234 at width 2 gives 0x12 then 0x34.
void appendBigEndian(Bytes& out, std::uint64_t value, int width) {
  for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

// A marker of `kind` (the high nibble) with `count`, inline or as a following integer.
Bytes marker(std::uint8_t kind, std::uint64_t count) {
  // Counts up to 14 fit in the low nibble, because 0xF there means a count object follows.
  if (count < 15) return {static_cast<std::uint8_t>(kind << 4 | count)};
  // 0x13 is an integer marker with width 1 << 3, so the count is written in 8 bytes.
  Bytes out = {static_cast<std::uint8_t>(kind << 4 | 0xF), 0x13};
  appendBigEndian(out, count, 8);
  return out;
}

Bytes text(std::string_view ascii) {
  Bytes out = marker(0x5, ascii.size());
  out.insert(out.end(), ascii.begin(), ascii.end());
  return out;
}

// An array (kind 0xA) or dictionary (0xD: keys, then values) of references `width` bytes wide.
Bytes container(std::uint8_t kind, const std::vector<std::uint64_t>& references, int width = 1) {
  // The dictionary's count is half its references, since keys come first and then values.
  Bytes out = marker(kind, kind == 0xD ? references.size() / 2 : references.size());
  for (const std::uint64_t reference : references) appendBigEndian(out, reference, width);
  return out;
}

// A binary property list of `objects`, object 0 on top, with references and offsets
// `referenceSize` and `offsetSize` bytes wide.
Bytes binaryList(const std::vector<Bytes>& objects, int referenceSize = 1, int offsetSize = 4) {
  // The trailer written here matches the reader's layout: 6 zero bytes, the offset size, the
  // reference size, the object count, top object 0, and the table start.
  Bytes out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  std::vector<std::uint64_t> offsets;
  for (const Bytes& object : objects) {
    offsets.push_back(out.size());
    out.insert(out.end(), object.begin(), object.end());
  }
  const std::uint64_t table = out.size();
  for (const std::uint64_t offset : offsets) appendBigEndian(out, offset, offsetSize);
  out.insert(out.end(), 6, 0);
  out.push_back(static_cast<std::uint8_t>(offsetSize));
  out.push_back(static_cast<std::uint8_t>(referenceSize));
  appendBigEndian(out, objects.size(), 8);
  appendBigEndian(out, 0, 8);
  appendBigEndian(out, table, 8);
  return out;
}

TEST(PropertyListBinaryReaderTest, ReadsEveryKindOfObject) {
  const auto scalar = [](std::uint8_t head, std::uint64_t bits, int width) {
    Bytes out = {head};
    appendBigEndian(out, bits, width);
    return out;
  };
  // A 16-byte integer with a high half of 0 and a low half of all ones reads as -1 in the expected
  // list below.
  Bytes int128Unsigned = {0x14};
  appendBigEndian(int128Unsigned, 0, 8);
  appendBigEndian(int128Unsigned, ~std::uint64_t{0}, 8);  // 2^64 - 1
  Bytes int128Negative = {0x14};
  appendBigEndian(int128Negative, ~std::uint64_t{0}, 8);
  appendBigEndian(int128Negative, ~std::uint64_t{0} - 4, 8);  // -5
  // "a", U+1F600 as a surrogate pair, a lone high surrogate, "b".
  const Bytes utf16 = {0x65, 0x00, 0x61, 0xD8, 0x3D, 0xDE, 0x00, 0xD8, 0x00, 0x00, 0x62};

  // Index k holds object k. Element 16's keys are 17, 18 and 17 and its values are 2, 1 and 3, so
  // "k" first maps to true, then is replaced by 255, and "a\0b" maps to false.
  const std::vector<Bytes> objects = {
      container(0xA, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}),
      {0x08},
      {0x09},
      scalar(0x10, 0xFF, 1),  // 1, 2 and 4 bytes are unsigned
      scalar(0x11, 0xFFFF, 2),
      scalar(0x12, 0xFFFFFFFF, 4),
      scalar(0x13, std::bit_cast<std::uint64_t>(std::int64_t{-7}), 8),
      int128Unsigned,
      int128Negative,
      scalar(0x22, std::bit_cast<std::uint32_t>(0.5F), 4),
      scalar(0x23, std::bit_cast<std::uint64_t>(-2.25), 8),
      scalar(0x33, std::bit_cast<std::uint64_t>(-0.5), 8),
      {0x42, 0x00, 0xFF},
      text("caf\xC3\xA9 \xFF"),  // ill-formed UTF-8 in an ASCII text
      utf16,
      container(0xC, {2, 1}),  // a set reads as an array
      // Two entries under one key: the last one counts, as in the text formats.
      container(0xD, {17, 18, 17, 2, 1, 3}),
      text("k"),
      text(std::string_view("a\0b", 3)),
  };
  NSError error;
  // The error is passed in so that any failure message appears in the assertion output.
  const auto value = parseBinary(binaryList(objects), &error);
  ASSERT_TRUE(value.has_value()) << error.localizedDescription;

  using P = PropertyList;
  const PropertyList expected = P::array({
      P::boolean(false),
      P::boolean(true),
      P::integer(255),
      P::integer(65535),
      P::integer(4294967295),
      P::integer(-7),
      P::integer(-1),
      P::integer(-5),
      P::real(0.5),
      P::real(-2.25),
      P::date(P::Date{-0.5}),
      P::data({0x00, 0xFF}),
      P::string("caf\u00e9 \uFFFD"),
      P::string("a\U0001F600\uFFFDb"),
      P::array({P::boolean(true), P::boolean(false)}),
      P::dictionary({{"k", P::integer(255)}, {std::string("a\0b", 3), P::boolean(false)}}),
  });
  // Elements are compared one at a time, so a failure names the element index.
  ASSERT_EQ(value->arrayValue()->size(), expected.arrayValue()->size());
  for (std::size_t k = 0; k < expected.arrayValue()->size(); ++k) {
    EXPECT_EQ((*value->arrayValue())[k], (*expected.arrayValue())[k]) << "element " << k;
  }
}

// Dates are doubles from 2001-01-01 and read exactly, whatever their year or fraction.
TEST(PropertyListBinaryReaderTest, ReadsDatesExactly) {
  // Covers negative fractions and years far outside libplist's 32-bit range, which the reader
  // keeps as doubles.
  for (const double since : {-0.5, -1e-6, -1.25, 2.75, -11152.5, -63114076800.0 /* year 1 */,
                             -2.5e9 /* 1921 */, 2.5e9 /* 2080 */, 252423993599.0 /* 9999 */}) {
    SCOPED_TRACE(since);
    Bytes date = {0x33};
    appendBigEndian(date, std::bit_cast<std::uint64_t>(since), 8);
    const auto value = parseBinary(binaryList({date}));
    ASSERT_TRUE(value.has_value());
    ASSERT_TRUE(value->dateValue().has_value());
    EXPECT_EQ(value->dateValue()->timeIntervalSinceReferenceDate, since);
  }
}

// A launch agent whose 300 environment variables share one 497-byte value, as a writer that
// shares equal objects makes it: about 4.6 kB that stand for 150 kB of text.
TEST(PropertyListBinaryReaderTest, ReadsASharedObjectOnceForEveryUse) {
  constexpr int kVariables = 300;
  // Slot 4 is filled only after the variable names are appended, because the dictionary's
  // references depend on their indices.
  std::vector<Bytes> objects = {
      container(0xD, {1, 2, 3, 4}, 2),
      text("Label"),
      text("EnvironmentVariables"),
      text("com.example.agent"),
      {},  // the variables
      text(std::string(497, 'v')),
  };
  std::vector<std::uint64_t> variables;
  for (int k = 0; k < kVariables; ++k) {
    variables.push_back(objects.size());
    objects.push_back(text("VAR" + std::to_string(100 + k)));
  }
  // Every variable's value references object 5, so the single 497-byte text is used 300 times.
  variables.insert(variables.end(), kVariables, 5);
  objects[4] = container(0xD, variables, 2);
  // There are more than 255 objects, so references and offsets need 2 bytes.
  const Bytes bytes = binaryList(objects, 2, 2);
  EXPECT_LT(bytes.size(), 4700u);

  NSError error;
  const auto value = parseBinary(bytes, &error);
  ASSERT_TRUE(value.has_value()) << error.localizedDescription;
  EXPECT_EQ(*value->objectForKey("Label")->stringValue(), "com.example.agent");
  const PropertyList::Dictionary* environment =
      value->objectForKey("EnvironmentVariables")->dictionaryValue();
  ASSERT_NE(environment, nullptr);
  ASSERT_EQ(environment->size(), static_cast<std::size_t>(kVariables));
  const std::string* first = environment->begin()->second.stringValue();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, std::string(497, 'v'));
  for (const auto& [name, variable] : *environment) {
    // Comparing pointers rather than contents shows that every entry shares one node read once.
    EXPECT_EQ(variable.stringValue(), first) << name << " holds the one value read";
  }
}

// `depth` arrays, each holding the next one twice; the last is an empty text. Read as a tree it
// has 2^depth - 1 objects.
Bytes doublingArrays(int depth) {
  // Array k refers to array k + 1 twice, so each level doubles the number of objects in the tree
  // while the file grows by only one object.
  std::vector<Bytes> objects;
  for (std::uint64_t k = 1; k < static_cast<std::uint64_t>(depth); ++k) {
    objects.push_back(container(0xA, {k, k}));
  }
  objects.push_back(text(""));
  return binaryList(objects);
}

// An array of `uses` references to one text of `length` bytes.
Bytes sharedText(std::uint64_t length, std::uint64_t uses) {
  return binaryList({container(0xA, std::vector<std::uint64_t>(uses, 1)),
                     text(std::string(length, 'x'))});
}

TEST(PropertyListBinaryReaderTest, BoundsTheTreeASharedListStandsFor) {
  // Both bounds are reached exactly: kObjects - 1 uses plus the array make kObjects objects, and
  // 1024 uses of a 32768-byte text make kMaxTextBytes bytes.
  constexpr std::uint64_t kObjects = NSPropertyListSerialization::kMaxObjects;
  constexpr std::uint64_t kBytes = NSPropertyListSerialization::kMaxTextBytes;
  // Each use counts: the array and its uses of one `true`, or of one text.
  const Bytes manyUses = binaryList({container(0xA, std::vector<std::uint64_t>(kObjects - 1, 1)),
                                     {0x09}});
  const auto atTheBound = parseBinary(manyUses);
  ASSERT_TRUE(atTheBound.has_value());
  EXPECT_EQ(atTheBound->arrayValue()->size(), kObjects - 1);
  EXPECT_TRUE(parseBinary(sharedText(kBytes / 1024, 1024)).has_value());
  // 2^20 - 1 objects stays within the 2^20 object bound.
  EXPECT_TRUE(parseBinary(doublingArrays(20)).has_value());  // 2^20 - 1 objects

  const struct {
    const char* what;
    Bytes bytes;
  } beyond[] = {
      {"one use too many", binaryList({container(0xA, std::vector<std::uint64_t>(kObjects, 1)),
                                       {0x09}})},
      {"one byte of text too many", sharedText(kBytes / 1024 + 1, 1024)},
      {"2^21 - 1 objects", doublingArrays(21)},
      {"2^40 - 1 objects from a few hundred bytes", doublingArrays(40)},
  };
  for (const auto& c : beyond) {
    SCOPED_TRACE(c.what);
    NSError error;
    EXPECT_FALSE(parseBinary(c.bytes, &error).has_value());
    EXPECT_EQ(error.code, NSPropertyListReadCorruptError);
  }
}

TEST(PropertyListBinaryReaderTest, RefusesMalformedLists) {
  constexpr int kLimit = NSPropertyListSerialization::kMaxNestingDepth;
  // `depth` arrays, each holding the next.
  const auto nested = [](std::uint64_t depth) {
    std::vector<Bytes> objects;
    for (std::uint64_t k = 1; k < depth; ++k) objects.push_back(container(0xA, {k}, 4));
    objects.push_back(container(0xA, {}, 4));
    return binaryList(objects, 4);
  };
  // Exactly kMaxNestingDepth levels are accepted; the case one level deeper below is refused.
  EXPECT_TRUE(parseBinary(nested(kLimit)).has_value());

  const Bytes valid = binaryList({container(0xA, {1}), text("x")});
  const auto patched = [&](std::function<void(Bytes&)> change) {
    Bytes bytes = valid;
    change(bytes);
    return bytes;
  };
  // In the valid list the array is at 8, the text at 10, the two 4-byte table entries at 12 and
  // the trailer at 20. So trailer - 8 + 3 is the last byte of object 0's offset, and trailer + 6,
  // 7, 15, 23 and 31 are the offset size, the reference size, and the low bytes of the count, the
  // top object and the table start.
  const std::size_t trailer = valid.size() - 32;
  Bytes beyond64Bits = {0x14};
  appendBigEndian(beyond64Bits, 1, 8);
  appendBigEndian(beyond64Bits, 0, 8);
  const struct {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"magic only", {'b', 'p', 'l', 'i', 's', 't', '0', '0'}},
      {"no object table", Bytes(valid.begin(), valid.begin() + 8 + 32)},
      {"truncated", Bytes(valid.begin(), valid.end() - 5)},
      {"nested too deeply", nested(kLimit + 1)},
      {"nested far too deeply", nested(200000)},
      {"a cycle", binaryList({container(0xA, {1}), container(0xA, {0})})},
      {"an object holding itself", binaryList({container(0xA, {0})})},
      {"a reference out of range", binaryList({container(0xA, {2}), text("x")})},
      {"a key that is not text", binaryList({container(0xD, {1, 1}), {0x09}})},
      {"a keyed-archiver UID", binaryList({{0x80, 0x01}})},
      {"null", binaryList({{0x00}})},
      {"fill", binaryList({{0x0F}})},
      {"an unknown marker", binaryList({{0x70}})},
      {"an integer beyond 64 bits", binaryList({beyond64Bits})},
      {"a real of 2 bytes", binaryList({{0x21, 0x00, 0x00}})},
      {"a text longer than the list", binaryList({{0x5F, 0x12, 0x00, 0x10, 0x00, 0x00, 'x'}})},
      {"an array longer than the list", binaryList({{0xAF, 0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                     0xFF, 0xFF, 0xFF, 0x00}})},
      {"a count of a marker that is not an integer", binaryList({{0x5F, 0x50, 'x'}})},
      {"an offset inside the header", patched([&](Bytes& b) { b[trailer - 8 + 3] = 4; })},
      {"an offset inside the trailer",
       patched([&](Bytes& b) { b[trailer - 8 + 3] = static_cast<std::uint8_t>(trailer + 1); })},
      {"more objects than the table holds", patched([&](Bytes& b) { b[trailer + 15] = 3; })},
      {"a top object out of range", patched([&](Bytes& b) { b[trailer + 23] = 2; })},
      {"a table inside the header", patched([&](Bytes& b) { b[trailer + 31] = 2; })},
      {"references of 0 bytes", patched([&](Bytes& b) { b[trailer + 7] = 0; })},
      {"offsets of 9 bytes", patched([&](Bytes& b) { b[trailer + 6] = 9; })},
  };
  // Every malformed case must be reported as corrupt in the Cocoa error domain, whichever check
  // refused it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NSError error;
    EXPECT_FALSE(parseBinary(c.bytes, &error).has_value());
    EXPECT_EQ(error.domain, NSCocoaErrorDomain);
    EXPECT_EQ(error.code, NSPropertyListReadCorruptError);
  }
}

}  // namespace
}  // namespace platform

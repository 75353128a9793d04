/*
 * Tests NSPropertyListSerialization as a whole: reading XML, binary and OpenStep text, and writing
 * XML and binary. Most tests run a table of cases under SCOPED_TRACE. Many compare the value read
 * against one read from an equivalent XML body, so the XML reader is the reference the other
 * formats are checked against. parseXml wraps a body in a prolog and a <plist> element. serialize
 * turns a write failure into a test failure plus empty bytes.
 */
#include "platform/foundation/property_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/foundation/testing/bytes.h"

namespace platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

using testing::bytesOf;

// Passing no error means the test does not look at why reading failed.
std::optional<PropertyList> parse(std::span<const std::uint8_t> bytes, NSError* error = nullptr) {
  return NSPropertyListSerialization::propertyListWithData(bytes, error);
}

// The body becomes the whole content of <plist>, so a body with two values is refused like any
// other malformed document.
std::optional<PropertyList> parseXml(std::string_view body) {
  return parse(bytesOf("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" +
                       std::string(body) + "</plist>"));
}

Bytes serialize(const PropertyList& value, NSPropertyListFormat format) {
  NSError error;
  auto bytes = NSPropertyListSerialization::dataWithPropertyList(value, format, &error);
  EXPECT_TRUE(bytes.has_value()) << error.localizedDescription;
  // After a failed write, the empty bytes make the following parse fail too, rather than read a
  // value that was never written.
  return bytes.value_or(Bytes{});
}

TEST(PropertyListTest, ConvertsNumbersExactlyOrNotAtAll) {
  // truth is set only where the value is exactly 0 or 1 as a boolean, integer or real. integer is
  // set only where the value is integral and fits in int64, so 2.5 gives nothing, and so does
  // 1e19, which is above 2^63 - 1 (about 9.22e18).
  struct Case {
    const char* xml;
    std::optional<bool> truth;
    std::optional<std::int64_t> integer;
  };
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const Case cases[] = {
      {"<true/>", true, 1},
      {"<false/>", false, 0},
      {"<integer>0</integer>", false, 0},
      {"<integer>1</integer>", true, 1},
      {"<integer>2</integer>", std::nullopt, 2},
      {"<integer>-5</integer>", std::nullopt, -5},  // handed out by libplist as 2^64 - 5
      {"<integer>-9223372036854775808</integer>", std::nullopt, kMin},
      {"<integer>9223372036854775807</integer>", std::nullopt, 9223372036854775807},
      {"<real>1.0</real>", true, 1},
      {"<real>0</real>", false, 0},
      {"<real>300.0</real>", std::nullopt, 300},
      {"<real>-4.0</real>", std::nullopt, -4},
      {"<real>2.5</real>", std::nullopt, std::nullopt},
      {"<real>0.5</real>", std::nullopt, std::nullopt},
      {"<real>1e19</real>", std::nullopt, std::nullopt},  // integral but out of range
      {"<real>-9223372036854775808.0</real>", std::nullopt, kMin},
      {"<string>1</string>", std::nullopt, std::nullopt},
      {"<array/>", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    const auto value = parseXml(c.xml);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->exactBoolValue(), c.truth);
    EXPECT_EQ(value->exactInt64Value(), c.integer);
    // The binary format carries the same numbers.
    const auto binary = parse(serialize(*value, NSPropertyListBinaryFormat_v1_0));
    ASSERT_TRUE(binary.has_value());
    EXPECT_EQ(*binary, *value);
  }
}

TEST(PropertyListTest, ReadsEveryValueTypeOfADictionary) {
  const auto value = parseXml(R"(<dict>
      <key>Label</key><string>com.example.job</string>
      <key>ProgramArguments</key><array><string>/bin/tool</string><integer>-3</integer></array>
      <key>Blob</key><data>AAEC</data>
      <key>When</key><date>2001-01-01T00:01:00Z</date>
      <key>Ratio</key><real>0.25</real>
      <key>Nested</key><dict><key>Inner</key><false/></dict>
    </dict>)");
  ASSERT_TRUE(value.has_value());
  ASSERT_NE(value->dictionaryValue(), nullptr);
  EXPECT_EQ(value->dictionaryValue()->size(), 6u);

  EXPECT_EQ(*value->objectForKey("Label")->stringValue(), "com.example.job");
  const auto* arguments = value->objectForKey("ProgramArguments")->arrayValue();
  ASSERT_NE(arguments, nullptr);
  ASSERT_EQ(arguments->size(), 2u);
  EXPECT_EQ(*(*arguments)[0].stringValue(), "/bin/tool");
  EXPECT_EQ((*arguments)[1].integerValue(), -3);
  EXPECT_EQ(*value->objectForKey("Blob")->dataValue(), (Bytes{0, 1, 2}));
  // The value is 60 seconds after the reference date, one minute as written.
  EXPECT_EQ(value->objectForKey("When")->dateValue(),
            PropertyList::Date{60});
  EXPECT_EQ(value->objectForKey("Ratio")->realValue(), 0.25);
  EXPECT_EQ(value->objectForKey("Nested")->objectForKey("Inner")->booleanValue(), false);

  // Absent keys and values of another type give nothing.
  EXPECT_EQ(value->objectForKey("label"), nullptr);
  // Keys match case-sensitively. Asking a non-dictionary for a key, or a value for another type,
  // gives null or nothing instead of failing.
  EXPECT_EQ(value->objectForKey("Label")->arrayValue(), nullptr);
  EXPECT_EQ(value->objectForKey("Label")->objectForKey("x"), nullptr);
  EXPECT_EQ(value->objectForKey("Ratio")->integerValue(), std::nullopt);
}

TEST(PropertyListTest, TextIsAlwaysWellFormedUnicode) {
  // Ill-formed UTF-8 in a key or a string becomes U+FFFD, as an NSString would hold it; it is
  // decoded before markup is read, so markup between its bytes never joins them into a character.
  const auto value = parseXml(
      "<dict><key>k\xff</key><string>a\xc3(</string>"
      "<key>split</key><string>\xE2\x82<![CDATA[\xAC]]></string></dict>");
  ASSERT_TRUE(value.has_value());
  ASSERT_NE(value->dictionaryValue(), nullptr);
  const PropertyList* text = value->objectForKey("k\uFFFD");
  ASSERT_NE(text, nullptr);
  ASSERT_NE(text->stringValue(), nullptr);
  EXPECT_EQ(*text->stringValue(), "a\uFFFD(");
  // The cut sequence gives two replacements: one for the two bytes before the CDATA section, which
  // cannot finish a character, and one for the lone continuation byte inside it.
  EXPECT_EQ(*value->objectForKey("split")->stringValue(), "\uFFFD\uFFFD");
}

TEST(PropertyListTest, ReadsATopLevelArray) {
  const auto value = parseXml("<array><string>a</string><true/></array>");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->type(), PropertyList::Type::kArray);
  EXPECT_EQ(value->dictionaryValue(), nullptr);
  EXPECT_EQ(value->arrayValue()->size(), 2u);
}

// Every failure, empty input included, reports NSCocoaErrorDomain with
// NSPropertyListReadCorruptError.
TEST(PropertyListTest, RejectsWhatIsNotAPropertyList) {
  const struct {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"garbage", bytesOf("garbage\xc3\x28 not a plist")},
      {"unterminated XML", bytesOf("<plist><array><string>a</string>")},
      {"binary garbage", bytesOf("bplist00 this is not an object table at all, not one bit")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NSError error;
    EXPECT_FALSE(parse(c.bytes, &error).has_value());
    EXPECT_EQ(error.domain, NSCocoaErrorDomain);
    EXPECT_EQ(error.code, NSPropertyListReadCorruptError);
  }
}

TEST(PropertyListTest, RejectsNestingThatWouldExhaustTheStack) {
  constexpr int kLimit = NSPropertyListSerialization::kMaxNestingDepth;
  const auto xmlArrays = [](int depth) {
    std::string text = "<plist>";
    for (int k = 0; k < depth; ++k) text += "<array>";
    for (int k = 0; k < depth; ++k) text += "</array>";
    return bytesOf(text + "</plist>");
  };
  // One level below the limit reads, and 200,000 levels must be refused with an error rather than
  // overflow the stack.
  EXPECT_TRUE(parse(xmlArrays(kLimit - 1)).has_value());

  NSError error;
  EXPECT_FALSE(parse(xmlArrays(200000), &error).has_value());
  EXPECT_EQ(error.code, NSPropertyListReadCorruptError);
}

// OpenStep has only text scalars, so an unquoted 2 matches a <string> in the twin; equal values
// show that both readers agree case by case.
TEST(PropertyListTest, ReadsOpenStepTextLikeItsXMLTwin) {
  const struct {
    const char* openStep;
    const char* xml;  // the body of a <plist> element
  } cases[] = {
      {R"({ Label = com.example.legacy; ProgramArguments = ( "/Library/Example/bin/legacyd", "-d" ); })",
       "<dict><key>Label</key><string>com.example.legacy</string><key>ProgramArguments</key>"
       "<array><string>/Library/Example/bin/legacyd</string><string>-d</string></array></dict>"},
      // Escapes: control letters, quote and backslash, \U code units (a surrogate pair joined, a
      // lone one replaced), octal, and an unknown escape standing for its character.
      {R"("a\n\t\"\\\U00e9\101\UD83D\UDE00|\UD800x|\q")",
       "<string>a\n\t&quot;\\\u00e9A\U0001F600|\uFFFDx|q</string>"},
      {"'single \"quoted\"'", "<string>single \"quoted\"</string>"},
      {"$_/:.-09azAZ", "<string>$_/:.-09azAZ</string>"},
      {"<0a1B ff\n00>", "<data>Chv/AA==</data>"},
      {"<>", "<data></data>"},
      // Comments anywhere between tokens, a trailing comma, empty containers, nesting.
      {"/* head */ ( a, // line\n {}, (), { k = { \"x y\" = <00>; }; }, )",
       "<array><string>a</string><dict/><array/><dict><key>k</key><dict><key>x y</key>"
       "<data>AA==</data></dict></dict></array>"},
      // A byte-order mark; the last of two equal keys wins, as in the other formats.
      {"\xEF\xBB\xBF{ a = 1; a = 2; }", "<dict><key>a</key><string>2</string></dict>"},
      // Text is decoded leniently as UTF-8.
      {"\"caf\xC3\xA9 \xFF\"", "<string>caf\u00e9 \uFFFD</string>"},
  };
  // In the escape case, \U00e9 is U+00E9, \101 is A, \UD83D\UDE00 joins to U+1F600, \UD800
  // followed by x becomes U+FFFD and then x, and \q is q.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.openStep);
    NSError error;
    const auto value = parse(bytesOf(c.openStep), &error);
    ASSERT_TRUE(value.has_value()) << error.localizedDescription;
    const auto twin = parseXml(c.xml);
    ASSERT_TRUE(twin.has_value());
    EXPECT_EQ(*value, *twin);
  }
}

// `depth` containers, each holding the next, in the OpenStep format.
std::string nestedOpenStep(int depth, bool dictionaries) {
  // For depth 2 this gives "((x))" or "{a={a=x;};}", with the innermost x one level deeper than
  // the last container.
  std::string text;
  for (int k = 0; k < depth; ++k) text += dictionaries ? "{a=" : "(";
  text += "x";
  for (int k = 0; k < depth; ++k) text += dictionaries ? ";}" : ")";
  return text;
}

TEST(PropertyListTest, RefusesMalformedOpenStepText) {
  constexpr int kLimit = NSPropertyListSerialization::kMaxNestingDepth;
  // With kLimit - 1 containers, the innermost x sits at depth kLimit, the deepest value accepted.
  // The kLimit + 1 case below puts a container past that limit.
  EXPECT_TRUE(parse(bytesOf(nestedOpenStep(kLimit - 1, false))).has_value());
  EXPECT_TRUE(parse(bytesOf(nestedOpenStep(kLimit - 1, true))).has_value());
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"entry without ';'", "{ a = b }"},
      {"entry without '='", "{ a b; }"},
      {"key that is not a string", "{ (a) = b; }"},
      {"unterminated dictionary", "{ a = b;"},
      {"elements without ','", "( a b )"},
      {"lone comma", "( , )"},
      {"unterminated array", "( a,"},
      {"unterminated string", "\"abc"},
      {"unterminated escape", "\"abc\\"},
      {"odd hex digits", "<0a1>"},
      {"not hex", "<0g>"},
      {"unterminated data", "<0a"},
      {"unterminated comment", "( a ) /* b"},
      {"content after the value", "{ a = b; } c"},
      {"only space and comments", " // nothing\n"},
      {"character outside the unquoted set", "a+b"},
      {"nesting of arrays too deep", nestedOpenStep(kLimit + 1, false)},
      {"nesting of dictionaries far too deep", nestedOpenStep(200000, true)},
      {"unbalanced opening", std::string(200000, '(')},
  };
  // Every case fails with the same corrupt-data code whatever the reason. "a+b" fails as content
  // after the value "a", and 200,000 '(' fail on depth long before the missing ')' would be seen.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NSError error;
    EXPECT_FALSE(parse(bytesOf(c.text), &error).has_value());
    EXPECT_EQ(error.code, NSPropertyListReadCorruptError);
  }
}

TEST(PropertyListTest, ReadsXMLTextMarkup) {
  const struct {
    const char* what;
    std::string document;
    std::string text;  // of the one string it holds
  } cases[] = {
      {"byte-order mark, declaration, document type with an internal subset, comments",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- c -->\n"
       "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"x.dtd\" [ <!ENTITY e \">\"> ]>\n"
       "<plist version=\"1.0\"><!-- c --><string>x</string><!-- c --></plist>\n<!-- c -->",
       "x"},
      {"entities, character references, CDATA, comments inside text",
       "<plist><string>&lt;&amp;&gt;&quot;&apos;&#65;&#x1F600;<![CDATA[<&]]>a<!-- c -->b"
       "</string></plist>",
       "<&>\"'A\U0001F600<&ab"},
      {"a bare value, attributes, space inside tags", "<string a='>' b = \"x\" >t</string >",
       "t"},
      {"an empty element", "<plist><string/></plist>", ""},
      // Line ends are read as XML readers hand them over; a reference keeps its character.
      {"line ends in text and CDATA",
       "<plist><string>a\r\nb\rc\n\rd<![CDATA[\r\n]]>&#13;\r</string></plist>",
       "a\nb\nc\n\nd\n\r\n"},
  };
  // In the last case, each "\r\n" or lone '\r' is read as '\n', inside CDATA too, so "\n\r" gives
  // two line ends, while &#13; stays '\r'.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NSError error;
    const auto value = parse(bytesOf(c.document), &error);
    ASSERT_TRUE(value.has_value()) << error.localizedDescription;
    ASSERT_NE(value->stringValue(), nullptr);
    EXPECT_EQ(*value->stringValue(), c.text);
  }
}

// A document may be a bare value, without prolog or <plist>: it is XML, even where its first
// letters are hex digits, which would otherwise make OpenStep data.
TEST(PropertyListTest, ReadsABareRootValueAsXML) {
  // "<dead beef>" and "<face>" open like tags but hold only hex digits and space, and they must
  // still read as data.
  const struct {
    const char* document;
    const char* xml;  // the body of a <plist> element
  } cases[] = {
      {"<dict><key>a</key><false/></dict>", "<dict><key>a</key><false/></dict>"},
      {"\n<dict/>", "<dict/>"},
      {"<array><string>x</string></array>", "<array><string>x</string></array>"},
      {"<false/>", "<false/>"},
      {"<date>2001-01-01T00:00:00Z</date>", "<date>2001-01-01T00:00:00Z</date>"},
      {"<data>AAE=</data>", "<data>AAE=</data>"},
      {"<real>1</real>", "<real>1</real>"},
      // OpenStep data stays OpenStep.
      {"<dead beef>", "<data>3q2+7w==</data>"},
      {"<face>", "<data>+s4=</data>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    NSError error;
    const auto value = parse(bytesOf(c.document), &error);
    ASSERT_TRUE(value.has_value()) << error.localizedDescription;
    EXPECT_EQ(*value, *parseXml(c.xml));
  }
}

// Any year of four digits reads, in the proleptic Gregorian calendar (no Julian cut-over), and
// each field is taken as its digits say, what runs over its range carried into the next field up,
// as the platform reads dates.
TEST(PropertyListTest, ReadsXMLDatesOfAnyYearCarryingWhatRunsOver) {
  // In a year without a leap day, February 30 is day 31 + 29 = 60 counted from zero, and 60 ×
  // 86400 = 5184000 seconds. Month 13 is a full year on, 365 × 86400 = 31536000. Second 60 of the
  // last minute before the reference date lands exactly on 0.
  const struct {
    const char* text;
    double since;  // seconds from 2001-01-01T00:00:00Z
  } cases[] = {
      {"2001-01-01T00:00:00Z", 0},
      {"2000-12-31T23:59:59Z", -1},
      {"0000-12-30T00:00:00Z", -63114076800},  // the platform's distant past
      {"0001-01-01T00:00:00Z", -63113904000},
      {"0000-01-01T00:00:00Z", -63145526400},
      {"0000-03-01T00:00:00Z", -63140342400},  // the year 0 is a leap year
      {"1582-10-04T23:59:59Z", -13198464001},  // no days skipped where the Julian calendar ended
      {"1582-10-05T00:00:00Z", -13198464000},
      {"1582-10-15T00:00:00Z", -13197600000},
      {"1600-01-01T00:00:00Z", -12654403200},
      {"2262-04-12T00:00:00Z", 8245065600},
      {"4001-01-01T00:00:00Z", 63113904000},  // the platform's distant future
      {"9999-12-31T23:59:59Z", 252423993599},
      {"2001-02-30T00:00:00Z", 5184000},       // March 2
      {"2004-02-30T00:00:00Z", 99792000},      // March 1 of a leap year
      {"1900-02-29T00:00:00Z", -3182198400},   // March 1: 1900 is no leap year
      {"1000-02-29T00:00:00Z", -31583433600},  // nor is 1000
      {"2001-13-01T00:00:00Z", 31536000},      // the next year's January
      {"2001-01-01T24:00:00Z", 86400},         // the next day
      {"2001-01-01T00:60:00Z", 3600},
      {"2001-01-01T00:00:60Z", 60},  // the next minute
      {"2000-12-31T23:59:60Z", 0},
      {"2001-01-00T00:00:00Z", -86400},    // the day before the first
      {"2001-00-01T00:00:00Z", -2678400},  // the month before January
      {"0000-00-00T00:00:00Z", -63148291200},
      {"9999-99-99T99:99:99Z", 252658845639},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto value = parseXml(std::string("<date>") + c.text + "</date>");
    ASSERT_TRUE(value.has_value());
    ASSERT_TRUE(value->dateValue().has_value());
    EXPECT_EQ(value->dateValue()->timeIntervalSinceReferenceDate, c.since);
  }
}

TEST(PropertyListTest, RefusesMalformedXML) {
  // Refused bodies include integers just out of range, 2^64 and -2^63 - 1, while 2^64 - 1 reads in
  // ReadsXMLNumbersDatesAndData. Dates need a four-digit year, two-digit fields and the trailing
  // Z.
  const char* const bodies[] = {
      "<string>&bogus;</string>",
      "<string>a & b</string>",
      "<string>&#0;</string>",
      "<string>&#xD800;</string>",
      "<string>a<b/></string>",
      "<string>a</strin>",
      "<string><![CDATA[a</string>",
      "<foo/>",
      "<dict><key>a</key></dict>",
      "<dict><string>a</string><true/></dict>",
      "<array>x<true/></array>",
      "<true>x</true>",
      "<integer>12abc</integer>",
      "<integer></integer>",
      "<integer>18446744073709551616</integer>",
      "<integer>-9223372036854775809</integer>",
      "<real>1.5x</real>",
      "<date>2001-01-01</date>",
      "<date>2001-1-01T00:00:00Z</date>",
      "<date>2001-01-01T00:00:00</date>",
      "<date>12001-01-01T00:00:00Z</date>",
      "<date>-001-01-01T00:00:00Z</date>",
      "<data>AA*A</data>",
      "<data>A</data>",
      "<string>a</string><string>b</string>",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    NSError error;
    EXPECT_FALSE(parseXml(body).has_value());
  }
  // A <plist> with no value is refused, and so is any text after </plist>.
  EXPECT_FALSE(parse(bytesOf("<plist/>")).has_value());
  EXPECT_FALSE(parse(bytesOf("<plist><string>a</string></plist> x")).has_value());
}

TEST(PropertyListTest, ReadsXMLNumbersDatesAndData) {
  // Integers may carry surrounding space, a + sign or a 0x prefix. 2^64 - 1 is kept as its 64
  // bits, which read as -1 in int64. Data may hold line breaks and may leave out base64 padding.
  const auto value = parseXml(
      "<array><integer> 0x1F </integer><integer>+7</integer><integer>18446744073709551615"
      "</integer><real>-inf</real><real>.5</real><date>2024-02-29T23:59:59Z</date>"
      "<data>\n  AAE=\n</data><data>AAEC\nAw</data></array>");
  ASSERT_TRUE(value.has_value());
  const PropertyList::Array& a = *value->arrayValue();
  ASSERT_EQ(a.size(), 8u);
  EXPECT_EQ(a[0].integerValue(), 31);
  EXPECT_EQ(a[1].integerValue(), 7);
  EXPECT_EQ(a[2].integerValue(), -1);  // the bits of 2^64 - 1
  EXPECT_EQ(a[3].realValue(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(a[4].realValue(), 0.5);
  // 978307200 is the number of seconds between the Unix epoch and the reference date, so the
  // difference is the date measured from the reference date.
  EXPECT_EQ(a[5].dateValue(), PropertyList::Date{1709251199 - 978307200});
  EXPECT_EQ(*a[6].dataValue(), (Bytes{0, 1}));
  EXPECT_EQ(*a[7].dataValue(), (Bytes{0, 1, 2, 3}));
}

TEST(PropertyListTest, ReadsManyEntitiesInOneText) {
  // Resolving each entity must not cost the length of the text: 200,000 of them in 1 MB.
  std::string body = "<string>";
  // 200,000 copies of the five bytes "&amp;" make the 1 MB the comment above speaks of.
  for (int k = 0; k < 200000; ++k) body += "&amp;";
  const auto value = parseXml(body + "</string>");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value->stringValue(), std::string(200000, '&'));
}

TEST(PropertyListTest, WritesAndReadsBackEveryType) {
  // The carriage returns in "line\r\nends\r" must come back unchanged from XML, whose reader turns
  // raw line ends into '\n' (see ReadsXMLTextMarkup), so the writer must not leave them as raw
  // line ends.
  const PropertyList value = PropertyList::dictionary({
      {"com.apple.security.app-sandbox", PropertyList::boolean(true)},
      {"groups", PropertyList::array({PropertyList::string("TEAM.velk-app"),
                                      PropertyList::string("caf\u00e9"),
                                      PropertyList::string("line\r\nends\r")})},
      {"count", PropertyList::integer(-42)},
      {"ratio", PropertyList::real(-0.5)},
      {"blob", PropertyList::data({0, 255, 7})},
      {"when", PropertyList::date(PropertyList::Date{86400 - 978307200})},
      {"empty", PropertyList::dictionary({})},
  });
  for (const auto format : {NSPropertyListXMLFormat_v1_0, NSPropertyListBinaryFormat_v1_0}) {
    SCOPED_TRACE(format);
    const Bytes bytes = serialize(value, format);
    const auto back = parse(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, value);
  }
  const Bytes xml = serialize(value, NSPropertyListXMLFormat_v1_0);
  // The XML form writes a negative integer as signed decimal text.
  EXPECT_NE(std::string(xml.begin(), xml.end()).find("<integer>-42</integer>"), std::string::npos);
}

// The binary format keeps a date's fraction on either side of the reference date; dates the
// writer cannot hold are refused, not written wrong.
TEST(PropertyListTest, WritesBinaryDatesWithTheirFraction) {
  // Fractions on both sides of the reference date, such as -1.25 and 2.75, must come back
  // unchanged.
  for (const double since : {-1.25, -11152.5, 2.75, -3.0, -0.5}) {
    SCOPED_TRACE(since);
    const PropertyList value = PropertyList::date(PropertyList::Date{since});
    const auto back = parse(serialize(value, NSPropertyListBinaryFormat_v1_0));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, value);
  }
  for (const double since : {-63114076800.0, 63113904000.0}) {  // years 1 and 4001
    for (const auto format : {NSPropertyListXMLFormat_v1_0, NSPropertyListBinaryFormat_v1_0}) {
      NSError error;
      EXPECT_FALSE(NSPropertyListSerialization::dataWithPropertyList(
                       PropertyList::date(PropertyList::Date{since}), format, &error)
                       .has_value());
      EXPECT_EQ(error.code, NSPropertyListWriteInvalidError);
    }
  }
}

TEST(PropertyListTest, RefusesToWriteTextWithAZeroByte) {
  NSError error;
  const auto bytes = NSPropertyListSerialization::dataWithPropertyList(
      PropertyList::string(std::string("a\0b", 3)), NSPropertyListXMLFormat_v1_0, &error);
  EXPECT_FALSE(bytes.has_value());
  EXPECT_EQ(error.code, NSPropertyListWriteInvalidError);
}

}  // namespace
}  // namespace platform

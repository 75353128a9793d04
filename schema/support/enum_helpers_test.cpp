/*
 * Drives number-to-enum conversion through a table of cases over several schema enums. At each
 * step it checks that the number survives, that isRecognised agrees with enumName, and that only
 * numbers below the enum's count of named values get a name. A second test checks the order
 * namedValues returns.
 */
#include "schema/support/enum_helpers.h"

#include <climits>
#include <functional>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "velk/macos/v1/capture.pb.h"
#include "velk/v1/observation.pb.h"

namespace velk::schema {
namespace {

// What conversion from `number` gives: the expected name, or nothing for an unrecognised value.
struct EnumCase {
  const char* what;
  std::int32_t number;
  // Built by via<E>, which fixes the enum type, so cases of different enums fit one table.
  std::function<std::optional<std::string_view>(std::int32_t)> convert;
  std::optional<std::string_view> name;
};

// Converts through every helper and checks they agree: the number is kept either way.
template <ProtoEnum E>
std::function<std::optional<std::string_view>(std::int32_t)> via() {
  // The EXPECTs inside run when the test calls convert, so a failure shows under that case's
  // SCOPED_TRACE.
  return [](std::int32_t number) {
    const E value = enumFromNumber<E>(number);
    EXPECT_EQ(enumNumber(value), number);
    const std::optional<std::string_view> name = enumName(value);
    EXPECT_EQ(isRecognised(value), name.has_value());
    return name;
  };
}

// Several enums are probed at their last named number and the one after it: FileEventKind has
// eight named values, 0 to 7, so 7 is named and 8 is not. INT_MIN is unrecognised because, cast to
// unsigned, it is 2147483648, past any count.
const EnumCase kEnumCases[] = {
    {"7 of the eight-value file kinds", 7, via<v1::FileEventKind>(), "FILE_EVENT_KIND_MODIFIED"},
    {"8 of the eight-value file kinds", 8, via<v1::FileEventKind>(), std::nullopt},
    {"3 of a four-value enum", 3, via<v1::SecurityControlState>(), "SECURITY_CONTROL_STATE_UNKNOWN"},
    {"4 of a four-value enum", 4, via<v1::SecurityControlState>(), std::nullopt},
    {"4 of a five-value enum nobody sets", 4, via<v1::InventoryStatus>(),
     "INVENTORY_STATUS_PERMISSION_DENIED"},
    {"5 of a five-value enum", 5, via<v1::InventoryStatus>(), std::nullopt},
    {"3 of TransportProtocol", 3, via<v1::TransportProtocol>(), std::nullopt},
    {"3 of FlowDirection", 3, via<v1::FlowDirection>(), std::nullopt},
    {"3 of CounterSemantics", 3, via<v1::CounterSemantics>(), std::nullopt},
    {"3 of ProcessEventKind", 3, via<v1::ProcessEventKind>(), std::nullopt},
    {"3 of SigningStatus", 3, via<v1::SigningStatus>(), "SIGNING_STATUS_INVALID"},
    {"3 of Platform", 3, via<v1::Platform>(), "PLATFORM_LINUX"},
    {"3 of SystemExtensionState", 3, via<v1::SystemExtensionState>(),
     "SYSTEM_EXTENSION_STATE_WAITING_FOR_USER"},
    {"0 is the default", 0, via<v1::FlowDirection>(), "FLOW_DIRECTION_UNSPECIFIED"},
    {"-1 is unrecognised", -1, via<v1::FlowDirection>(), std::nullopt},
    {"the most negative number", INT_MIN, via<v1::EvidenceQuality>(), std::nullopt},
    {"the largest number", INT_MAX, via<v1::EvidenceQuality>(), std::nullopt},
    {"7 of the capture package's enum", 7, via<macos::v1::EndpointSecurityState>(),
     "ENDPOINT_SECURITY_STATE_FAILED"},
    {"9 of the capture package's enum", 9, via<macos::v1::EndpointSecurityState>(), std::nullopt},
};

TEST(EnumHelpersTest, ConversionFromAnyNumberKeepsItAndNamesOnlyTheDenseRange) {
  for (const EnumCase& c : kEnumCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.convert(c.number), c.name);
  }
}

TEST(EnumHelpersTest, NamedValuesAscendFromZero) {
  EXPECT_THAT(namedValues<v1::FlowDirection>(),
              ::testing::ElementsAre(v1::FLOW_DIRECTION_UNSPECIFIED, v1::FLOW_DIRECTION_OUTBOUND,
                                     v1::FLOW_DIRECTION_INBOUND));
  const auto states = namedValues<macos::v1::EndpointSecurityState>();
  // Eight named values, each at the position of its own number, so the numbers run 0 to 7 with no
  // gap.
  ASSERT_EQ(states.size(), 8U);
  for (std::size_t i = 0; i < states.size(); ++i) {
    EXPECT_EQ(enumNumber(states[i]), static_cast<std::int32_t>(i));
  }
}

}  // namespace
}  // namespace velk::schema

// Property lists as launch-agent folders and signed entitlements hand them to velk-inventory,
// then the launch-item reader over the top-level dictionary. What is read and written again must
// read back to the same bytes when written once more, and text must read the same in its UTF-16
// and UTF-32 forms. Those checks read and write the value over a dozen times more, seconds under
// this build's instrumentation for a list near the 1 MiB cap: they take inputs of up to 64 KiB
// (what the fuzzer makes is far smaller), and a larger input, such as a regression input of the
// readers' cost, is only read.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fuzz/support/fuzz_support.h"
#include "inventory/launch_directory.h"
#include "inventory/launch_item_definition.h"
#include "platform/foundation/property_list.h"
#include "platform/foundation/property_list_text_encoding.h"
#include "platform/foundation/unicode_text.h"
#include "schema/support/message_codec.h"
#include "velk/v1/observation.pb.h"

namespace {

constexpr std::size_t kMaxCheckedBytes = 64 * 1024;

using platform::NSPropertyListSerialization;
using platform::PropertyList;

std::optional<std::vector<std::uint8_t>> write(const PropertyList& value,
                                               platform::NSPropertyListFormat format) {
  return NSPropertyListSerialization::dataWithPropertyList(value, format, nullptr);
}

// What is written must read back and be written to the same bytes. Binary dates are doubles
// that the writer rounds to the microsecond, so what the binary format reads back is compared in
// the XML form, whose dates are whole seconds.
void checkRewrite(const PropertyList& value, platform::NSPropertyListFormat format) {
  const auto written = write(value, format);
  if (!written) return;  // values the writer cannot hold, such as far-away dates
  const auto reread = NSPropertyListSerialization::propertyListWithData(*written, nullptr);
  if (format == platform::NSPropertyListXMLFormat_v1_0) {
    velk::fuzz::check(reread && write(*reread, format) == written,
                      "a written XML property list reads back unchanged");
    return;
  }
  velk::fuzz::check(reread && write(*reread, platform::NSPropertyListXMLFormat_v1_0) ==
                                  write(value, platform::NSPropertyListXMLFormat_v1_0),
                    "a written binary property list reads back unchanged");
}

// Text read as UTF-8 reads the same in UTF-16 and UTF-32, big-endian with a byte-order mark and
// little-endian without one, compared in the XML form (which also holds NaN equal to itself).
void checkWideForms(std::span<const std::uint8_t> data, const PropertyList& value) {
  const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  std::string why;
  const auto text = platform::decodePropertyListText(bytes, why);
  // Only text read as it is: a declared 8-bit encoding would not be declared in the wide forms.
  if (!text || text->text().data() < bytes.data() ||
      text->text().data() >= bytes.data() + bytes.size()) {
    return;
  }
  const auto xml = write(value, platform::NSPropertyListXMLFormat_v1_0);
  if (!xml) return;
  for (const int unit : {2, 4}) {
    for (const bool bigEndian : {true, false}) {
      std::vector<std::uint8_t> wide;
      const auto put = [&](char32_t c) {
        for (int k = 0; k < unit; ++k) {
          wide.push_back(static_cast<std::uint8_t>(c >> (8 * (bigEndian ? unit - 1 - k : k))));
        }
      };
      if (bigEndian) put(0xFEFF);
      const std::string_view utf8 = text->text();
      for (std::size_t at = 0; at < utf8.size();) {
        const char32_t c = platform::decodeNextScalar(utf8, at);
        if (unit == 2 && c > 0xFFFF) {
          put(0xD800 + ((c - 0x10000) >> 10));
          put(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
          put(c);
        }
      }
      // Without a mark the form is told by the first character: one in 1..127 followed by
      // anything but U+0000.
      if (!bigEndian && (utf8.empty() || utf8[0] == '\0' || (utf8[0] & 0x80) != 0 ||
                         (utf8.size() > 1 && utf8[1] == '\0'))) {
        continue;
      }
      const auto reread = NSPropertyListSerialization::propertyListWithData(wide, nullptr);
      velk::fuzz::check(reread && write(*reread, platform::NSPropertyListXMLFormat_v1_0) == xml,
                        "text reads the same in UTF-16 and UTF-32");
    }
  }
}

// The item the inventory reports for this definition must encode into a reply that decodes.
void checkLaunchItem(const PropertyList::Dictionary& job) {
  const velk::inventory::LaunchItemDefinition definition =
      velk::inventory::parseLaunchItemDefinition(job);
  velk::v1::LaunchItem item;
  if (definition.label) item.set_label(*definition.label);
  if (definition.programPath) item.mutable_program()->set_path(*definition.programPath);
  if (definition.startIntervalSeconds) {
    item.set_start_interval_seconds(*definition.startIntervalSeconds);
  }
  const auto encoded = velk::schema::encode(item);
  velk::fuzz::check(encoded.has_value(), "a launch item encodes");
  velk::fuzz::check(velk::schema::decode<velk::v1::LaunchItem>(*encoded).has_value(),
                    "an encoded launch item decodes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velk::fuzz::quietLog();
  // Larger files are never read.
  if (size > static_cast<std::size_t>(velk::inventory::kMaxPropertyListBytes)) return 0;
  const auto value = NSPropertyListSerialization::propertyListWithData({data, size}, nullptr);
  if (!value) return 0;
  if (const PropertyList::Dictionary* job = value->dictionaryValue()) checkLaunchItem(*job);
  if (size > kMaxCheckedBytes) return 0;
  checkWideForms({data, size}, *value);
  checkRewrite(*value, platform::NSPropertyListXMLFormat_v1_0);
  checkRewrite(*value, platform::NSPropertyListBinaryFormat_v1_0);
  return 0;
}

// Property lists as launch-agent folders and signed entitlements hand them to velk-inventory,
// then the launch-item reader over the top-level dictionary. What is read and written again must
// read back to the same bytes when written once more.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fuzz/support/fuzz_support.h"
#include "inventory/launch_directory.h"
#include "inventory/launch_item_definition.h"
#include "platform/foundation/property_list.h"
#include "schema/support/message_codec.h"
#include "velk/v1/observation.pb.h"

namespace {

using platform::NSPropertyListSerialization;
using platform::PropertyList;

std::optional<std::vector<std::uint8_t>> write(const PropertyList& value,
                                               platform::NSPropertyListFormat format) {
  return NSPropertyListSerialization::dataWithPropertyList(value, format, nullptr);
}

// What is written must read back and be written to the same bytes. Two allowances for the binary
// format: its writer shares equal objects, so a large tree can come out as a small list of shared
// objects that the reader refuses as too expanding for its size; and its dates are doubles that
// can drift by microseconds from pass to pass, so what it reads back is compared in the XML form,
// whose dates are whole seconds.
void checkRewrite(const PropertyList& value, platform::NSPropertyListFormat format) {
  const auto written = write(value, format);
  if (!written) return;  // values the format cannot hold, such as far-away dates
  const auto reread = NSPropertyListSerialization::propertyListWithData(*written, nullptr);
  if (format == platform::NSPropertyListXMLFormat_v1_0) {
    velk::fuzz::check(reread && write(*reread, format) == written,
                      "a written XML property list reads back unchanged");
    return;
  }
  if (!reread) return;
  velk::fuzz::check(write(*reread, platform::NSPropertyListXMLFormat_v1_0) ==
                        write(value, platform::NSPropertyListXMLFormat_v1_0),
                    "a written binary property list reads back unchanged");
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
  checkRewrite(*value, platform::NSPropertyListXMLFormat_v1_0);
  checkRewrite(*value, platform::NSPropertyListBinaryFormat_v1_0);
  return 0;
}

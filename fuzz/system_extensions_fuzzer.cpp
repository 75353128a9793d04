// Output of `systemextensionsctl list` as velk-inventory reads it (the command runner hands the
// parser the text with ill-formed UTF-8 replaced), and the state classification of every line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "inventory/system_extension_row.h"
#include "platform/foundation/unicode_text.h"
#include "schema/support/message_codec.h"
#include "velk/v1/observation.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  (void)velk::inventory::parseSystemExtensionList(raw);
  // The raw bytes were parsed once above as given; they are parsed again below after ill-formed
  // UTF-8 is replaced, the form the command runner hands over.
  const std::string text = platform::decodeUTF8Replacing(raw);
  // The bound is inclusive so that the text after the last newline is classified too, even when it
  // is empty. For "a\n" the lines are "a" and "", and then at becomes 3 and ends the loop.
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    (void)velk::inventory::classifyActivation(std::string_view(text).substr(at, end - at));
    at = end + 1;
  }
  const auto rows = velk::inventory::parseSystemExtensionList(text);
  if (!rows) return 0;
  // Each parsed row is copied into the reply message, and that message must encode and decode
  // again, or the run aborts.
  velk::v1::SystemExtensionInventory inventory;
  for (const auto& row : *rows) {
    velk::fuzz::check(!row.identifier.empty(), "a row has an identifier");
    velk::v1::SystemExtension* extension = inventory.add_extensions();
    extension->set_identifier(row.identifier);
    if (row.teamIdentifier) extension->set_team_identifier(*row.teamIdentifier);
  }
  const auto encoded = velk::schema::encode(inventory);
  velk::fuzz::check(encoded && velk::schema::decode<velk::v1::SystemExtensionInventory>(*encoded),
                    "the rows encode into a reply that decodes");
  return 0;
}

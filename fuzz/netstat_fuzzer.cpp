// Output of `netstat -anvl -p tcp|udp` as velk-inventory reads it (the command runner hands the
// parser the text with ill-formed UTF-8 replaced), and the address splitting on every field of it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "inventory/netstat_listening_socket.h"
#include "platform/foundation/unicode_text.h"
#include "schema/support/message_codec.h"
#include "velk/v1/observation.pb.h"

namespace {

using velk::inventory::normalizedHost;
using velk::inventory::splitAddressAndPort;

// Cuts the text into runs of non-whitespace and tries every run as an address under three protocol
// names. The splitter and host normalizer thus see arbitrary fields, not only the listener
// columns.
void splitEveryField(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t begin = text.find_first_not_of(" \t\r\n", at);
    if (begin == std::string_view::npos) break;
    std::size_t end = text.find_first_of(" \t\r\n", begin);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view field = text.substr(begin, end - begin);
    // The same field is split as tcp4, tcp6 and udp46; the results are discarded.
    for (const std::string_view protocol : {"tcp4", "tcp6", "udp46"}) {
      if (const auto split = splitAddressAndPort(field, protocol)) (void)normalizedHost(split->host);
    }
    at = end;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  (void)velk::inventory::parseNetstatListeners(raw);
  // Ill-formed UTF-8 is replaced, as the command runner does, before the parse whose result is
  // checked.
  const std::string text = platform::decodeUTF8Replacing(raw);
  splitEveryField(text);
  const auto listeners = velk::inventory::parseNetstatListeners(text);
  // Text that does not parse leaves nothing further to check.
  if (!listeners) return 0;
  velk::v1::ListeningSocketInventory inventory;
  for (const auto& listener : *listeners) {
    velk::fuzz::check(listener.localPort >= 1 && listener.localPort <= 65535,
                      "a listener's port is 1 to 65535");
    velk::fuzz::check(normalizedHost(listener.localAddress) == listener.localAddress,
                      "a listener's address is a plain numeric address");
    // Each listener is copied into an inventory message, so the encode and decode below cover
    // every address, port and process ID found.
    velk::v1::ListeningSocket* socket = inventory.add_sockets();
    socket->set_local_address(listener.localAddress);
    socket->set_local_port(listener.localPort);
    socket->set_process_id(listener.processID);
  }
  const auto encoded = velk::schema::encode(inventory);
  velk::fuzz::check(encoded && velk::schema::decode<velk::v1::ListeningSocketInventory>(*encoded),
                    "the listeners encode into a reply that decodes");
  return 0;
}

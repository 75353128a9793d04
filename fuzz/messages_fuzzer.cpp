// Decoding of each message the programs accept from a peer: the block list velk-filter gets, and
// the flow events, drop reports and inventories the container application gets. The first byte
// picks the type. A decoded message must encode again to bytes that decode to the same message,
// and the reflection helpers (equality, hash) must agree on the two.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "fuzz/support/fuzz_support.h"
#include "schema/support/message_codec.h"
#include "schema/support/message_equality.h"
#include "velk/macos/v1/capture.pb.h"
#include "velk/v1/observation.pb.h"

namespace {

template <typename Message>
void checkDecode(std::span<const std::uint8_t> bytes) {
  const std::optional<Message> first = velk::schema::decode<Message>(bytes);
  if (!first) return;
  const auto encoded = velk::schema::encode(*first);
  velk::fuzz::check(encoded.has_value(), "a decoded message encodes");
  const std::optional<Message> second = velk::schema::decode<Message>(*encoded);
  velk::fuzz::check(second.has_value(), "a re-encoded message decodes");
  velk::fuzz::check(velk::schema::encode(*second) == encoded, "re-encoding is stable");
  // NaN fields make a message unequal to itself; equal messages must hash alike.
  if (velk::schema::messagesEqual(*first, *second)) {
    velk::fuzz::check(velk::schema::messageHash(*first) == velk::schema::messageHash(*second),
                      "equal messages hash alike");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velk::fuzz::quietLog();
  velk::fuzz::InputCursor input({data, size});
  switch (input.byte() % 4) {
    case 0:
      checkDecode<velk::macos::v1::EnforcementPolicy>(input.rest());
      break;
    case 1:
      checkDecode<velk::macos::v1::CapturedFlowEvent>(input.rest());
      break;
    case 2:
      checkDecode<velk::macos::v1::EnforcementReport>(input.rest());
      break;
    default:
      checkDecode<velk::v1::HostInventory>(input.rest());
      break;
  }
  return 0;
}

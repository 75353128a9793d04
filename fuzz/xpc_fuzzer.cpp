// The byte stream a peer writes to an XPC connection: split into checked frames as reads deliver
// it (the first input byte sets the read sizes), the frames laid end to end and decoded one by one
// into one reused message as the delivery queue does, each message re-encoded to the same
// message, and checked against every protocol the programs serve.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "common/flow_protocols.h"
#include "fuzz/support/fuzz_support.h"
#include "inventory/inventory_helper_protocol.h"
#include "platform/xpc/xpc_interface.h"
#include "platform/xpc/xpc_message.h"

namespace {

using platform::FrameDecoder;
using platform::XPCMessage;

const std::vector<std::shared_ptr<platform::NSXPCInterface>>& servedInterfaces() {
  static const std::vector<std::shared_ptr<platform::NSXPCInterface>> interfaces = {
      platform::NSXPCInterface::interfaceWithProtocol(velk::FlowProviderCommunication()),
      platform::NSXPCInterface::interfaceWithProtocol(velk::FlowAppCommunication()),
      platform::NSXPCInterface::interfaceWithProtocol(velk::inventory::inventoryHelperProtocol()),
  };
  return interfaces;
}

void checkMessage(const XPCMessage& message) {
  const auto frame = platform::encodeFrame(message);
  velk::fuzz::check(frame.has_value(), "a received message fits a frame");
  FrameDecoder again;
  const auto space = again.prepare(frame->size());
  std::memcpy(space.data(), frame->data(), frame->size());
  again.commit(frame->size());
  XPCMessage decoded;
  velk::fuzz::check(again.next(decoded) == FrameDecoder::Status::kMessage && decoded == message,
                    "a re-encoded message decodes to itself");
  if (message.kind != XPCMessage::Kind::kInvocation) return;
  for (const auto& interface : servedInterfaces()) {
    (void)interface->checkInvocation(message.selector, message.arguments, message.id != 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velk::fuzz::InputCursor input({data, size});
  const std::size_t readSize = std::size_t{input.byte()} * 7 + 1;
  std::span<const std::uint8_t> stream = input.rest();
  FrameDecoder decoder;
  FrameDecoder::Status status = FrameDecoder::Status::kNeedMore;
  std::vector<std::uint8_t> batch;
  while (!stream.empty() && status == FrameDecoder::Status::kNeedMore) {
    const std::size_t n = std::min(readSize, stream.size());
    const auto space = decoder.prepare(n);
    std::memcpy(space.data(), stream.data(), n);
    decoder.commit(n);
    stream = stream.subspan(n);
    std::span<const std::uint8_t> frame;
    while ((status = decoder.nextFrame(frame)) == FrameDecoder::Status::kMessage) {
      batch.insert(batch.end(), frame.begin(), frame.end());
    }
  }
  XPCMessage reused;
  for (auto rest = std::span<const std::uint8_t>(batch); !rest.empty();) {
    const auto frame = platform::takeFrame(rest);
    platform::decodeFrame(frame, reused);
    XPCMessage fresh;
    platform::decodeFrame(frame, fresh);
    velk::fuzz::check(reused == fresh, "a message decoded into reused storage keeps nothing older");
    checkMessage(reused);
  }
  return 0;
}

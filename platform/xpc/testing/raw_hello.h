#pragma once

// The connecting side's half of the opening hello, done by hand on a raw socket: for tests and
// the test peer that write frames of their own. Header-only, so that a program can use it
// without the test libraries.

#include <poll.h>

#include <optional>

#include "platform/foundation/unique_fd.h"
#include "platform/xpc/unix_socket.h"
#include "platform/xpc/xpc_message.h"

namespace platform::testing {

// Waits (up to a bound only a hang reaches) for the accepting side's hello; nothing when the
// connection ended first or something else came.
inline std::optional<XPCMessage> awaitHello(const UniqueFd& socket) {
  FrameDecoder decoder;
  for (;;) {
    XPCMessage message;
    const FrameDecoder::Status status = decoder.next(message);
    if (status == FrameDecoder::Status::kMessage && message.kind == XPCMessage::Kind::kHello) {
      return message;
    }
    if (status != FrameDecoder::Status::kNeedMore) return std::nullopt;
    pollfd readable{socket.get(), POLLIN, 0};
    if (::poll(&readable, 1, 60'000) != 1) return std::nullopt;
    // One byte at a time, so that nothing after the hello is taken from the socket.
    const auto count = xpc::readSome(socket, decoder.prepare(1).first(1));
    if (!count || *count.value == 0) return std::nullopt;
    decoder.commit(*count.value);
  }
}

// Answers the hello as a connecting peer does; false when there was none or it could not go.
inline bool answerHello(const UniqueFd& socket) {
  const auto hello = awaitHello(socket);
  const auto frame = hello ? encodeFrame(*hello) : std::nullopt;
  return frame && xpc::writeAllNow(socket, *frame) == 0;
}

}  // namespace platform::testing

#pragma once

// One XPC message as it travels between two processes, and its frame: a 4-byte little-endian
// body length followed by the body. The body is
//   kind (1 byte: 1 invocation, 2 reply, 3 hello), id (8 bytes; for an invocation 0 means one-way, any
//   other value asks for a reply with that id), for an invocation the selector (2-byte length and
//   bytes), then the arguments (2-byte count, each a type byte and its value: data as a 4-byte
//   length and bytes, bool as one byte 0 or 1, int64 as 8 bytes).
// All integers are little-endian. A body longer than kMaxFrameBodyBytes is never written and ends
// the connection when announced by a peer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/xpc/protocol_description.h"

namespace platform {

// NSData, BOOL or a signed 64-bit integer.
using XPCValue = std::variant<std::vector<std::uint8_t>, bool, std::int64_t>;

XPCValueKind kindOfValue(const XPCValue& value);

// Well above the 1 MiB payloads the system exchanges, so that an oversized payload still reaches
// the code that must reject it.
inline constexpr std::size_t kMaxFrameBodyBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kFrameHeaderBytes = 4;

struct XPCMessage {
  // A hello opens the conversation: the accepting side's carries a fresh nonce once it has
  // checked its peer, and the connecting side's first frame is a hello with that nonce.
  enum class Kind : std::uint8_t { kInvocation = 1, kReply = 2, kHello = 3 };
  Kind kind = Kind::kInvocation;
  std::uint64_t id = 0;  // invocation: 0 one-way, else the reply id; reply: the id it answers; hello: 0
  std::string selector;  // invocations only
  std::vector<XPCValue> arguments;

  bool operator==(const XPCMessage&) const = default;
};

// Appends the whole frame (header and body) to `out`; false, with `out` unchanged, when the body
// would exceed kMaxFrameBodyBytes.
bool appendFrame(const XPCMessage& message, std::vector<std::uint8_t>& out);
// The same for an invocation given by its parts, so that a sender needs no XPCMessage (nor a copy
// of its arguments) to write one.
bool appendInvocationFrame(std::uint64_t id, std::string_view selector,
                           std::span<const XPCValue> arguments, std::vector<std::uint8_t>& out);
// The frame alone, or nothing when it is too large.
std::optional<std::vector<std::uint8_t>> encodeFrame(const XPCMessage& message);

// Splits a byte stream into messages. Not thread-safe; one per connection reader.
class FrameDecoder {
 public:
  enum class Status { kMessage, kNeedMore, kTooLarge, kMalformed };

  // Space for at least `minimum` more bytes; write into it, then call commit with the count.
  std::span<std::uint8_t> prepare(std::size_t minimum);
  void commit(std::size_t count);

  // kMessage fills `out` (kMalformed may leave it partly written). kTooLarge and kMalformed are
  // final: the stream cannot be resynchronised.
  Status next(XPCMessage& out);
  // The same without decoding: kMessage points `frame` at the next whole frame (header and
  // body), whose form has been checked; it stays valid until the next prepare().
  Status nextFrame(std::span<const std::uint8_t>& frame);

 private:
  // The next whole frame, its form not yet checked.
  Status takeWhole(std::span<const std::uint8_t>& frame);

  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;  // first unconsumed byte
  std::size_t end_ = 0;    // one past the last received byte
};

// For frames that a FrameDecoder handed out as well-formed (nextFrame), possibly copied since:
// the kind of one, the first of several laid end to end (removed from `frames`), and one decoded
// into `out`, whose storage is reused.
XPCMessage::Kind kindOfFrame(std::span<const std::uint8_t> frame);
std::span<const std::uint8_t> takeFrame(std::span<const std::uint8_t>& frames);
void decodeFrame(std::span<const std::uint8_t> frame, XPCMessage& out);

}  // namespace platform

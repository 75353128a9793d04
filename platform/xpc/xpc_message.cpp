/*
 * Encodes XPC messages into length-prefixed frames and splits a received byte stream back into
 * checked frames. Writers size the whole frame first with encodedSize, refuse it when a limit is
 * exceeded, and only then grow the output and write in place. FrameDecoder keeps received bytes in
 * one buffer between begin_ and end_, and takeWhole cuts out a frame once its header and whole
 * body are present. readBody, through BodyReader's bounds checks, either only validates a body or
 * also decodes it into an XPCMessage. The free helpers at the end re-read frames already validated
 * and do no checks of their own.
 */
#include "platform/xpc/xpc_message.h"

#include <cstring>
#include <limits>

namespace platform {
namespace {

// These values are the type bytes written before each argument.
enum class WireType : std::uint8_t { kData = 1, kBool = 2, kInt64 = 3 };

// Writes `bytes` little-endian bytes of `value` at `at` and returns the position after them.
std::uint8_t* putLittleEndian(std::uint8_t* at, std::uint64_t value, int bytes) {
  // Lowest byte first: value 0x0102 with bytes 2 writes 0x02 then 0x01. Bits above 8 * bytes are
  // dropped, so callers check ranges beforehand.
  for (int i = 0; i < bytes; ++i) *at++ = static_cast<std::uint8_t>(value >> (8 * i));
  return at;
}

std::uint8_t* putBytes(std::uint8_t* at, const void* data, std::size_t size) {
  // memcpy must not get a null pointer even for zero bytes, and an empty vector's data() may be
  // null.
  if (size > 0) std::memcpy(at, data, size);
  return at + size;
}

std::size_t encodedSize(XPCMessage::Kind kind, std::string_view selector,
                        std::span<const XPCValue> arguments) {
  // Header, kind, id and argument count. A one-way invocation "a" with one bool comes to 4 + 1 + 8
  // + 2 + (2 + 1) + (1 + 1) = 20 bytes.
  std::size_t size = kFrameHeaderBytes + 1 + 8 + 2;
  // Only invocations carry a selector. A reply or hello is sized and written without one, so any
  // selector it holds is not sent.
  if (kind == XPCMessage::Kind::kInvocation) size += 2 + selector.size();
  for (const XPCValue& value : arguments) {
    size += 1;
    if (const auto* data = std::get_if<std::vector<std::uint8_t>>(&value)) {
      size += 4 + data->size();
    } else if (std::holds_alternative<bool>(value)) {
      size += 1;
    } else {
      size += 8;
    }
  }
  return size;
}

bool appendFrameParts(XPCMessage::Kind kind, std::uint64_t id, std::string_view selector,
                      std::span<const XPCValue> arguments, std::vector<std::uint8_t>& out) {
  const std::size_t size = encodedSize(kind, selector, arguments);
  // All limits are checked before `out` grows, so a refused frame leaves it untouched. The
  // selector length and argument count must fit their 2-byte fields. A data length always fits its
  // 4 bytes, since it cannot exceed the body cap.
  if (size - kFrameHeaderBytes > kMaxFrameBodyBytes ||
      selector.size() > std::numeric_limits<std::uint16_t>::max() ||
      arguments.size() > std::numeric_limits<std::uint16_t>::max()) {
    return false;
  }
  const std::size_t start = out.size();
  out.resize(start + size);
  std::uint8_t* at = out.data() + start;
  // The length field counts only the body, not these 4 header bytes.
  at = putLittleEndian(at, size - kFrameHeaderBytes, 4);
  *at++ = static_cast<std::uint8_t>(kind);
  at = putLittleEndian(at, id, 8);
  if (kind == XPCMessage::Kind::kInvocation) {
    at = putLittleEndian(at, selector.size(), 2);
    at = putBytes(at, selector.data(), selector.size());
  }
  at = putLittleEndian(at, arguments.size(), 2);
  for (const XPCValue& value : arguments) {
    if (const auto* data = std::get_if<std::vector<std::uint8_t>>(&value)) {
      *at++ = static_cast<std::uint8_t>(WireType::kData);
      at = putLittleEndian(at, data->size(), 4);
      at = putBytes(at, data->data(), data->size());
    } else if (const auto* flag = std::get_if<bool>(&value)) {
      *at++ = static_cast<std::uint8_t>(WireType::kBool);
      *at++ = *flag ? 1 : 0;
    } else {
      *at++ = static_cast<std::uint8_t>(WireType::kInt64);
      // The signed value is stored as its two's-complement bits: -1 becomes eight 0xFF bytes, and
      // the reader's cast turns them back into -1.
      at = putLittleEndian(at, static_cast<std::uint64_t>(std::get<std::int64_t>(value)), 8);
    }
  }
  return true;
}

// Reads little-endian fields of one body; any read past the end marks the body malformed.
class BodyReader {
 public:
  explicit BodyReader(std::span<const std::uint8_t> body) : body_(body) {}

  bool ok() const { return ok_; }
  // Checked last, so bytes left after the declared content make the body malformed.
  bool atEnd() const { return position_ == body_.size(); }

  std::uint64_t integer(int bytes) {
    // A short read returns 0 and leaves ok() false for good, so callers may keep reading and check
    // ok() once.
    if (!has(static_cast<std::size_t>(bytes))) return 0;
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
      value |= std::uint64_t{body_[position_ + static_cast<std::size_t>(i)]} << (8 * i);
    }
    position_ += static_cast<std::size_t>(bytes);
    return value;
  }

  std::span<const std::uint8_t> bytes(std::size_t count) {
    // Returns an empty span on failure. On success the span points into the caller's body and is
    // not a copy.
    if (!has(count)) return {};
    auto result = body_.subspan(position_, count);
    position_ += count;
    return result;
  }

 private:
  bool has(std::size_t count) {
    // position_ never passes body_.size(), so this subtraction cannot wrap.
    if (ok_ && body_.size() - position_ >= count) return true;
    ok_ = false;
    return false;
  }

  std::span<const std::uint8_t> body_;
  std::size_t position_ = 0;
  bool ok_ = true;
};

// Walks one body, checking its form; with `out`, also fills it (reusing its storage). False
// when the body is malformed, with `out` partly written.
bool readBody(std::span<const std::uint8_t> body, XPCMessage* out) {
  BodyReader reader(body);
  const auto kind = reader.integer(1);
  // Any kind byte other than the three known ones is refused before anything else is read.
  if (kind != static_cast<std::uint8_t>(XPCMessage::Kind::kInvocation) &&
      kind != static_cast<std::uint8_t>(XPCMessage::Kind::kReply) &&
      kind != static_cast<std::uint8_t>(XPCMessage::Kind::kHello)) {
    return false;
  }
  const std::uint64_t id = reader.integer(8);
  std::span<const std::uint8_t> selector;
  if (kind == static_cast<std::uint8_t>(XPCMessage::Kind::kInvocation)) {
    // The 2-byte length is read first. If it claims more bytes than remain, bytes() fails and the
    // selector stays empty.
    selector = reader.bytes(reader.integer(2));
  }
  // With no `out` the body is only validated, which is all nextFrame needs.
  if (out != nullptr) {
    out->kind = static_cast<XPCMessage::Kind>(kind);
    out->id = id;
    out->selector.assign(selector.begin(), selector.end());
    out->arguments.clear();
  }
  const auto count = reader.integer(2);
  // Stops as soon as a read fails. A failed type read yields 0, which matches no WireType, so the
  // default case refuses the body.
  for (std::uint64_t i = 0; i < count && reader.ok(); ++i) {
    switch (static_cast<WireType>(reader.integer(1))) {
      case WireType::kData: {
        const auto data = reader.bytes(reader.integer(4));
        if (out != nullptr) {
          out->arguments.emplace_back(std::vector<std::uint8_t>(data.begin(), data.end()));
        }
        break;
      }
      case WireType::kBool: {
        const auto flag = reader.integer(1);
        // Only 0 and 1 are valid bool encodings.
        if (flag > 1) return false;
        if (out != nullptr) out->arguments.emplace_back(flag == 1);
        break;
      }
      case WireType::kInt64: {
        const auto number = static_cast<std::int64_t>(reader.integer(8));
        if (out != nullptr) out->arguments.emplace_back(number);
        break;
      }
      default:
        return false;
    }
  }
  // The body must be consumed exactly: a short body fails ok(), and leftover bytes fail atEnd().
  return reader.ok() && reader.atEnd();
}

std::size_t announcedLength(std::span<const std::uint8_t> bytes) {
  std::size_t length = 0;
  // Needs at least kFrameHeaderBytes bytes. Bytes 10 00 00 00 announce a 16-byte body.
  for (std::size_t i = 0; i < kFrameHeaderBytes; ++i) length |= std::size_t{bytes[i]} << (8 * i);
  return length;
}

}  // namespace

XPCValueKind kindOfValue(const XPCValue& value) {
  // Whatever is neither data nor bool is the int64 alternative.
  if (std::holds_alternative<std::vector<std::uint8_t>>(value)) return XPCValueKind::data;
  if (std::holds_alternative<bool>(value)) return XPCValueKind::boolean;
  return XPCValueKind::int64;
}

bool appendFrame(const XPCMessage& message, std::vector<std::uint8_t>& out) {
  return appendFrameParts(message.kind, message.id, message.selector, message.arguments, out);
}

bool appendInvocationFrame(std::uint64_t id, std::string_view selector,
                           std::span<const XPCValue> arguments, std::vector<std::uint8_t>& out) {
  return appendFrameParts(XPCMessage::Kind::kInvocation, id, selector, arguments, out);
}

std::optional<std::vector<std::uint8_t>> encodeFrame(const XPCMessage& message) {
  std::vector<std::uint8_t> out;
  if (!appendFrame(message, out)) return std::nullopt;
  return out;
}

std::span<std::uint8_t> FrameDecoder::prepare(std::size_t minimum) {
  // Once everything received has been consumed, both indexes return to the start without copying.
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ > 0 && buffer_.size() - end_ < minimum) {
    // Move the unconsumed tail to the front before growing.
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Grows just enough for the room asked for.
  if (buffer_.size() - end_ < minimum) buffer_.resize(end_ + minimum);
  return std::span<std::uint8_t>(buffer_).subspan(end_);
}

// `count` must not exceed the span that prepare returned.
void FrameDecoder::commit(std::size_t count) { end_ += count; }

FrameDecoder::Status FrameDecoder::takeWhole(std::span<const std::uint8_t>& frame) {
  const std::size_t available = end_ - begin_;
  if (available < kFrameHeaderBytes) return Status::kNeedMore;
  const auto bytes = std::span<const std::uint8_t>(buffer_).subspan(begin_, available);
  const std::size_t length = announcedLength(bytes);
  // An oversized body is refused from the header alone, before its bytes arrive. begin_ does not
  // move, so every later call returns kTooLarge again.
  if (length > kMaxFrameBodyBytes) return Status::kTooLarge;
  // Until the whole body is present nothing is consumed, and the next call retries from the same
  // header.
  if (available - kFrameHeaderBytes < length) return Status::kNeedMore;
  frame = bytes.first(kFrameHeaderBytes + length);
  // The frame is consumed before its form is checked, so a malformed frame is never handed out
  // again.
  begin_ += frame.size();
  return Status::kMessage;
}

FrameDecoder::Status FrameDecoder::nextFrame(std::span<const std::uint8_t>& frame) {
  const Status status = takeWhole(frame);
  if (status != Status::kMessage) return status;
  return readBody(frame.subspan(kFrameHeaderBytes), nullptr) ? Status::kMessage
                                                             : Status::kMalformed;
}

FrameDecoder::Status FrameDecoder::next(XPCMessage& out) {
  std::span<const std::uint8_t> frame;
  const Status status = takeWhole(frame);
  if (status != Status::kMessage) return status;
  return readBody(frame.subspan(kFrameHeaderBytes), &out) ? Status::kMessage : Status::kMalformed;
}

XPCMessage::Kind kindOfFrame(std::span<const std::uint8_t> frame) {
  // The kind byte follows the 4-byte length, so the frame must hold at least that byte.
  return static_cast<XPCMessage::Kind>(frame[kFrameHeaderBytes]);
}

std::span<const std::uint8_t> takeFrame(std::span<const std::uint8_t>& frames) {
  // No bounds check here: `frames` must start with a whole checked frame, as a concatenation of
  // nextFrame results does.
  const auto frame = frames.first(kFrameHeaderBytes + announcedLength(frames));
  frames = frames.subspan(frame.size());
  return frame;
}

void decodeFrame(std::span<const std::uint8_t> frame, XPCMessage& out) {
  // The result is ignored because the frame was checked when nextFrame returned it.
  readBody(frame.subspan(kFrameHeaderBytes), &out);
}

}  // namespace platform

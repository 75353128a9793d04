/*
 * Exercises the frame codec end to end. Messages encoded with encodeFrame are fed to a
 * FrameDecoder in chunks of various sizes and must come back unchanged. The frame path through
 * nextFrame, takeFrame, kindOfFrame and decodeFrame must agree with direct decoding. A body
 * exactly at kMaxFrameBodyBytes passes, one byte more is refused by the encoder, and a header
 * announcing more is refused by the decoder. Edited bodies must end the stream as malformed.
 */
#include "platform/xpc/xpc_message.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Feeds `stream` to a decoder in chunks of `chunk` bytes and collects what it yields.
std::vector<XPCMessage> decodeAll(const Bytes& stream, std::size_t chunk,
                                  FrameDecoder::Status* last = nullptr) {
  FrameDecoder decoder;
  std::vector<XPCMessage> messages;
  std::size_t offset = 0;
  // Each round drains every whole message before feeding the next chunk. It ends on any status
  // other than kNeedMore, or once the stream is used up.
  for (;;) {
    XPCMessage message;
    FrameDecoder::Status status;
    while ((status = decoder.next(message)) == FrameDecoder::Status::kMessage) {
      messages.push_back(message);
    }
    if (status != FrameDecoder::Status::kNeedMore || offset == stream.size()) {
      if (last != nullptr) *last = status;
      return messages;
    }
    const std::size_t count = std::min(chunk, stream.size() - offset);
    auto space = decoder.prepare(count);
    std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(offset), count, space.begin());
    decoder.commit(count);
    offset += count;
  }
}

Bytes frameOf(const XPCMessage& message) {
  auto frame = encodeFrame(message);
  // A failed encoding fails the test and yields an empty frame.
  EXPECT_TRUE(frame.has_value());
  return frame.value_or(Bytes{});
}

TEST(XPCMessageTest, MessagesSurviveTheStreamWhateverTheChunking) {
  const std::vector<XPCMessage> messages = {
      {XPCMessage::Kind::kInvocation, 0, "receiveFlowEvent:", {Bytes{1, 2, 3}}},
      {XPCMessage::Kind::kInvocation, 7, "applyEnforcementPolicy:completionHandler:", {Bytes{}}},
      {XPCMessage::Kind::kInvocation, 9, "collectInventory:reply:", {std::int64_t{-1}}},
      {XPCMessage::Kind::kInvocation, 0, "mixed:", {true, false, std::int64_t{INT64_MIN}, Bytes(300, 0xAB)}},
      {XPCMessage::Kind::kReply, 7, "", {true}},
      {XPCMessage::Kind::kReply, UINT64_MAX, "", {Bytes{0, 255}}},
  };
  Bytes stream;
  for (const auto& message : messages) {
    const Bytes frame = frameOf(message);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  // A 1-byte chunk splits every header, a 5-byte chunk cuts headers and bodies at shifting places,
  // and the whole stream arrives at once. The stream ends on a frame boundary, so the last status
  // is kNeedMore.
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{5}, stream.size()}) {
    FrameDecoder::Status last{};
    EXPECT_EQ(decodeAll(stream, chunk, &last), messages) << "chunk " << chunk;
    EXPECT_EQ(last, FrameDecoder::Status::kNeedMore);
  }

  // A connection's way: the reader lays checked frames end to end, the queue splits them and
  // decodes each into one reused message.
  FrameDecoder decoder;
  auto space = decoder.prepare(stream.size());
  std::copy(stream.begin(), stream.end(), space.begin());
  decoder.commit(stream.size());
  Bytes batch;
  std::span<const std::uint8_t> frame;
  // No prepare is called inside this loop, so each frame span stays valid until it is copied into
  // batch.
  while (decoder.nextFrame(frame) == FrameDecoder::Status::kMessage) {
    batch.insert(batch.end(), frame.begin(), frame.end());
  }
  std::vector<XPCMessage> decoded;
  XPCMessage reused;
  for (auto rest = std::span<const std::uint8_t>(batch); !rest.empty();) {
    ASSERT_LT(decoded.size(), messages.size()) << "more frames than messages";
    const auto taken = takeFrame(rest);
    EXPECT_EQ(kindOfFrame(taken), messages[decoded.size()].kind);
    decodeFrame(taken, reused);
    // decodeFrame reuses the storage of `reused`, and push_back copies it, so each entry keeps its
    // own values.
    decoded.push_back(reused);
  }
  EXPECT_EQ(decoded, messages);
}

TEST(XPCMessageTest, BodyCapHoldsOnBothSides) {
  // Overhead of a one-way invocation "s" with one data argument: kind, id, selector, count, type,
  // data length.
  const std::size_t overhead = 1 + 8 + 2 + 1 + 2 + 1 + 4;
  // The 19 bytes of overhead plus kMaxFrameBodyBytes - 19 bytes of data make a body exactly at the
  // cap.
  XPCMessage atCap{XPCMessage::Kind::kInvocation, 0, "s", {Bytes(kMaxFrameBodyBytes - overhead)}};
  const auto frame = encodeFrame(atCap);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->size(), kFrameHeaderBytes + kMaxFrameBodyBytes);
  // With 65536-byte chunks, prepare grows the buffer on every chunk before the frame is whole.
  EXPECT_EQ(decodeAll(*frame, 65536), std::vector<XPCMessage>{atCap});

  std::get<Bytes>(atCap.arguments[0]).push_back(0);
  EXPECT_FALSE(encodeFrame(atCap).has_value());

  // A peer announcing a larger body is refused from the header alone, before the body arrives.
  const std::uint32_t tooLong = kMaxFrameBodyBytes + 1;
  // The length is written lowest byte first, as the decoder reads it.
  const Bytes header = {static_cast<std::uint8_t>(tooLong), static_cast<std::uint8_t>(tooLong >> 8),
                        static_cast<std::uint8_t>(tooLong >> 16), static_cast<std::uint8_t>(tooLong >> 24)};
  FrameDecoder::Status last{};
  EXPECT_TRUE(decodeAll(header, 4, &last).empty());
  EXPECT_EQ(last, FrameDecoder::Status::kTooLarge);
}

TEST(XPCMessageTest, MalformedBodiesAreRefused) {
  // A valid one-way invocation "a" with one bool argument, edited below.
  const Bytes valid = frameOf({XPCMessage::Kind::kInvocation, 0, "a", {true}});
  // Header 4, kind 1, id 8, selector length 2 and "a" 1, count 2, type 1 and bool value 1 make 20
  // bytes.
  ASSERT_EQ(valid.size(), 4u + 1 + 8 + 2 + 1 + 2 + 1 + 1);
  // Offsets in that frame: the kind byte right after the header at 4, the argument type byte at 18
  // and its value at 19.
  const std::size_t kind = 4, typeByte = 4 + 1 + 8 + 2 + 1 + 2, boolByte = typeByte + 1;

  struct Case {
    const char* what;
    std::size_t offset;
    std::uint8_t value;
  };
  const Case cases[] = {
      {"unknown message kind", kind, 3},
      {"unknown argument type", typeByte, 9},
      {"bool other than 0 or 1", boolByte, 2},
  };
  for (const Case& c : cases) {
    Bytes frame = valid;
    frame[c.offset] = c.value;
    FrameDecoder::Status last{};
    EXPECT_TRUE(decodeAll(frame, frame.size(), &last).empty()) << c.what;
    EXPECT_EQ(last, FrameDecoder::Status::kMalformed) << c.what;
  }

  // The body length disagrees with its content: one byte short, one byte left over.
  for (const int delta : {-1, +1}) {
    Bytes frame = valid;
    if (delta > 0) frame.push_back(0); else frame.pop_back();
    // The body is under 256 bytes, so its length fits in the lowest header byte alone. With -1 the
    // bool value is missing and the read runs short; with +1 a byte is left over and the body is
    // not consumed exactly.
    frame[0] = static_cast<std::uint8_t>(frame.size() - 4);
    FrameDecoder::Status last{};
    EXPECT_TRUE(decodeAll(frame, frame.size(), &last).empty()) << delta;
    EXPECT_EQ(last, FrameDecoder::Status::kMalformed) << delta;
  }
}

}  // namespace
}  // namespace platform

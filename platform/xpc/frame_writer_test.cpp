#include "platform/xpc/frame_writer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <future>

namespace platform::xpc {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours.reset(fds[0]);
    theirs.reset(fds[1]);
  }
  UniqueFd ours, theirs;
};

Bytes frame(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
  return bytes;
}

TEST(FrameWriterTest, WritesEveryFrameWholeAndInOrder) {
  SocketPair pair;
  FrameWriter writer(pair.ours, {}, [](int) { ADD_FAILURE() << "write failed"; });
  // Queued before the writer starts and while it runs; together far more than the socket buffer
  // takes at once, so writes end inside frames.
  Bytes expected;
  auto add = [&](std::size_t size, std::uint8_t seed) {
    Bytes bytes = frame(size, seed);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    ASSERT_EQ(writer.enqueue(bytes), FrameWriter::Result::kQueued);
  };
  for (int i = 0; i < 200; ++i) add(1 + static_cast<std::size_t>(i) * 37 % 5000, static_cast<std::uint8_t>(i));
  writer.start();
  for (int i = 0; i < 150; ++i) add(40'000, static_cast<std::uint8_t>(i + 7));  // within the bound

  Bytes received(expected.size());
  std::size_t filled = 0;
  while (filled < received.size()) {
    const ssize_t count = ::read(pair.theirs.get(), received.data() + filled, received.size() - filled);
    ASSERT_GT(count, 0);
    filled += static_cast<std::size_t>(count);
  }
  EXPECT_TRUE(received == expected);
  EXPECT_TRUE(writer.stop().empty());
}

TEST(FrameWriterTest, QueueBoundRefusesFramesAndStopHandsBackTheUnwritten) {
  SocketPair pair;
  FrameWriter writer(pair.ours, {.maxBytes = 1000, .maxFrames = 3}, [](int) {});
  std::vector<long> reasons;
  auto unsent = [&](long reason) { reasons.push_back(reason); };
  EXPECT_EQ(writer.enqueue(Bytes(400), unsent), FrameWriter::Result::kQueued);
  EXPECT_EQ(writer.enqueue(Bytes(400), unsent), FrameWriter::Result::kQueued);
  EXPECT_EQ(writer.enqueue(Bytes(201), unsent), FrameWriter::Result::kFull) << "bytes";
  EXPECT_EQ(writer.enqueue(Bytes(200), unsent), FrameWriter::Result::kQueued);
  EXPECT_EQ(writer.enqueue(Bytes(1), unsent), FrameWriter::Result::kFull) << "frames";

  const auto left = writer.stop();
  ASSERT_EQ(left.size(), 3u);
  for (const auto& report : left) report(7);
  EXPECT_EQ(reasons, (std::vector<long>{7, 7, 7}));
  EXPECT_EQ(writer.enqueue(Bytes(1)), FrameWriter::Result::kClosed);
}

TEST(FrameWriterTest, FailedWriteIsReportedOnceAndItsFramesCountAsUnwritten) {
  SocketPair pair;
  std::promise<int> failed;
  int failures = 0;
  FrameWriter writer(pair.ours, {}, [&](int error) {
    if (++failures == 1) failed.set_value(error);
  });
  pair.theirs.reset();
  int unsent = 0;
  writer.enqueue(Bytes(10), [&](long) { ++unsent; });
  writer.enqueue(Bytes(10), [&](long) { ++unsent; });
  writer.start();
  auto error = failed.get_future();
  ASSERT_EQ(error.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(error.get(), EPIPE);
  EXPECT_EQ(writer.enqueue(Bytes(1)), FrameWriter::Result::kClosed);
  for (const auto& report : writer.stop()) report(0);
  EXPECT_EQ(unsent, 2);
  EXPECT_EQ(failures, 1);
}

}  // namespace
}  // namespace platform::xpc

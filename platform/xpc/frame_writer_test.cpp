#include "platform/xpc/frame_writer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

namespace platform::xpc {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct SocketPair {
  // `buffer`, when given, makes both socket buffers that small, so that writes end inside frames.
  explicit SocketPair(int buffer = 0) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours.reset(fds[0]);
    theirs.reset(fds[1]);
    if (buffer > 0) {
      ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
      ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
  }
  // Reads exactly `size` bytes from the other end.
  Bytes receive(std::size_t size) const {
    Bytes received(size);
    std::size_t filled = 0;
    while (filled < size) {
      const ssize_t count = ::read(theirs.get(), received.data() + filled, size - filled);
      if (count <= 0) {
        ADD_FAILURE() << "the stream ended after " << filled << " of " << size << " bytes";
        break;
      }
      filled += static_cast<std::size_t>(count);
    }
    return received;
  }
  UniqueFd ours, theirs;
};

// A frame that tells who sent it and its place among that sender's frames, with a body whose
// every byte depends on both: a frame cut or mixed with another one does not read back.
Bytes frame(std::uint8_t sender, std::uint32_t number, std::size_t bodySize) {
  Bytes bytes(9 + bodySize);
  const auto size = static_cast<std::uint32_t>(bytes.size());
  std::memcpy(bytes.data(), &size, 4);
  bytes[4] = sender;
  std::memcpy(bytes.data() + 5, &number, 4);
  for (std::size_t i = 0; i < bodySize; ++i) {
    bytes[9 + i] = static_cast<std::uint8_t>(sender * 31 + number * 7 + i);
  }
  return bytes;
}

struct Counter {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  FrameWriter::Unsent handler() const {
    return std::make_shared<const std::function<void(const NSError&)>>(
        [calls = calls](const NSError&) { ++*calls; });
  }
};

TEST(FrameWriterTest, ConcurrentSendersFramesArriveWholeAndInEachSendersOrder) {
  // Small buffers and frames of up to 6 KB: most writes end inside a frame, so senders both write
  // directly and queue behind each other and behind the writer thread.
  SocketPair pair(16 * 1024);
  FrameWriter writer(pair.ours, {}, [](int) { ADD_FAILURE() << "write failed"; });
  constexpr int kSenders = 4;
  constexpr std::uint32_t kFrames = 3000;
  constexpr std::uint8_t kLast = 0xFF;  // the sender of the frame that ends the test
  std::vector<std::vector<std::uint32_t>> accepted(kSenders);
  // Some frames wait for start(): they must still come first, in order.
  for (std::uint32_t number = 0; number < 10; ++number) {
    const Bytes bytes = frame(0, number, 100);
    ASSERT_EQ(writer.send(bytes), FrameWriter::Result::kAccepted);
    accepted[0].push_back(number);
  }
  std::vector<std::vector<std::uint32_t>> received(kSenders);
  std::thread reader([&] {
    // Reads frame by frame, pausing now and then so that the socket fills up.
    for (int round = 0;; ++round) {
      Bytes header = pair.receive(9);
      if (::testing::Test::HasFailure()) return;
      std::uint32_t size = 0, number = 0;
      std::memcpy(&size, header.data(), 4);
      std::memcpy(&number, header.data() + 5, 4);
      const std::uint8_t sender = header[4];
      if (sender == kLast) return;
      ASSERT_LT(sender, kSenders);
      ASSERT_GE(size, 9u);
      const Bytes body = pair.receive(size - 9);
      const Bytes expected = frame(sender, number, size - 9);
      ASSERT_TRUE(std::equal(body.begin(), body.end(), expected.begin() + 9))
          << "frame " << number << " of sender " << int{sender} << " is cut or mixed";
      received[sender].push_back(number);
      if (round % 200 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<std::thread> senders;
  for (int sender = 1; sender < kSenders; ++sender) {
    senders.emplace_back([&, sender] {
      for (std::uint32_t number = 0; number < kFrames; ++number) {
        const Bytes bytes = frame(static_cast<std::uint8_t>(sender), number, (number * 131) % 6000);
        if (writer.send(bytes) == FrameWriter::Result::kAccepted) {
          accepted[static_cast<std::size_t>(sender)].push_back(number);
        }
      }
    });
  }
  writer.start();
  for (std::thread& sender : senders) sender.join();
  while (writer.send(frame(kLast, 0, 0)) == FrameWriter::Result::kFull) std::this_thread::yield();
  reader.join();
  for (int sender = 0; sender < kSenders; ++sender) {
    EXPECT_EQ(received[static_cast<std::size_t>(sender)], accepted[static_cast<std::size_t>(sender)])
        << "sender " << sender;
  }
  EXPECT_TRUE(writer.stop().empty());
}

TEST(FrameWriterTest, SendingNeverWaitsForTheSocketAndWhatItDoesNotTakeFollowsInOrder) {
  SocketPair pair(16 * 1024);
  FrameWriter writer(pair.ours, {}, [](int) { ADD_FAILURE() << "write failed"; });
  writer.start();
  // Nobody reads yet: the first frame goes out in part, the rest of it and the others wait.
  const Bytes first = frame(1, 0, 500'000);
  const Bytes second = frame(2, 0, 10);
  const Bytes third = frame(3, 0, 300'000);
  for (const Bytes* bytes : {&first, &second, &third}) {
    EXPECT_EQ(writer.send(*bytes), FrameWriter::Result::kAccepted);
  }
  Bytes expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  expected.insert(expected.end(), third.begin(), third.end());
  EXPECT_TRUE(pair.receive(expected.size()) == expected);
  // Once all is out, a frame goes directly again.
  const Bytes fourth = frame(4, 0, 100);
  EXPECT_EQ(writer.send(fourth), FrameWriter::Result::kAccepted);
  EXPECT_TRUE(pair.receive(fourth.size()) == fourth);
  EXPECT_TRUE(writer.stop().empty());
}

TEST(FrameWriterTest, AFrameSentDuringAnotherSendersWriteFollowsAllOfThatFrame) {
  SocketPair pair(16 * 1024);
  FrameWriter writer(pair.ours, {}, [](int) { ADD_FAILURE() << "write failed"; });
  const Bytes first = frame(1, 0, 500'000);
  const Bytes second = frame(2, 0, 10);
  bool sent = false;
  writer.setAfterSenderWriteHookForTesting([&] {
    if (std::exchange(sent, true)) return;
    EXPECT_EQ(writer.send(second), FrameWriter::Result::kAccepted);
  });
  writer.start();
  // The socket takes only part of the first frame; the second is sent while that write is
  // under way, and must wait for the first one's rest.
  EXPECT_EQ(writer.send(first), FrameWriter::Result::kAccepted);
  Bytes expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_TRUE(pair.receive(expected.size()) == expected);
  EXPECT_TRUE(writer.stop().empty());
}

// Clocks that stand still, at the epoch (a machine booted a moment ago) and a year after it.
std::chrono::steady_clock::time_point atEpoch() { return {}; }
std::chrono::steady_clock::time_point aYearOn() {
  return std::chrono::steady_clock::time_point(std::chrono::hours(24 * 365));
}

// The sender writes a frame itself unless it follows the previous one within the burst gap; a
// burst goes to the writer thread, which takes its frames together. The first frame has nothing
// before it, whatever the clock reads. Clocks that stand still make every gap certain.
TEST(FrameWriterTest, ABurstIsLeftToTheWriterThreadAndALoneFrameIsWrittenByItsSender) {
  struct Case {
    const char* what;
    std::chrono::nanoseconds gap;
    std::chrono::steady_clock::time_point (*now)();
    int expectedSenderWrites;
  };
  constexpr int kFrames = 50;
  for (const Case& c : {Case{"no burst gap: every frame alone", std::chrono::nanoseconds(0),
                             &std::chrono::steady_clock::now, kFrames},
                        Case{"at the clock's epoch: one burst after the first frame",
                             std::chrono::hours(1), &atEpoch, 1},
                        Case{"a year on: one burst after the first frame", std::chrono::hours(1),
                             &aYearOn, 1}}) {
    SocketPair pair;
    FrameWriter writer(pair.ours, {.burstGap = c.gap, .now = c.now},
                       [](int) { ADD_FAILURE() << "write failed"; });
    int senderWrites = 0;
    writer.setAfterSenderWriteHookForTesting([&] { ++senderWrites; });
    writer.start();
    Bytes expected;
    for (std::uint32_t i = 0; i < kFrames; ++i) {
      const Bytes bytes = frame(1, i, 100);
      expected.insert(expected.end(), bytes.begin(), bytes.end());
      EXPECT_EQ(writer.send(bytes), FrameWriter::Result::kAccepted) << c.what;
    }
    EXPECT_TRUE(pair.receive(expected.size()) == expected) << c.what;
    EXPECT_TRUE(writer.stop().empty()) << c.what;
    EXPECT_EQ(senderWrites, c.expectedSenderWrites) << c.what;
  }
}

TEST(FrameWriterTest, NothingIsWrittenBeforeStart) {
  SocketPair pair;
  FrameWriter writer(pair.ours, {}, [](int) {});
  const Bytes bytes = frame(1, 0, 10);
  ASSERT_EQ(writer.send(bytes), FrameWriter::Result::kAccepted);
  char probe;
  EXPECT_EQ(::recv(pair.theirs.get(), &probe, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
  writer.start();
  EXPECT_TRUE(pair.receive(bytes.size()) == bytes);
}

TEST(FrameWriterTest, QueueBoundRefusesFramesAndStopHandsBackTheUnwritten) {
  SocketPair pair;
  FrameWriter writer(pair.ours, {.maxBytes = 1000, .maxFrames = 3}, [](int) {});
  Counter unsent;
  EXPECT_EQ(writer.send(Bytes(400), unsent.handler()), FrameWriter::Result::kAccepted);
  EXPECT_EQ(writer.send(Bytes(400), unsent.handler()), FrameWriter::Result::kAccepted);
  EXPECT_EQ(writer.send(Bytes(201), unsent.handler()), FrameWriter::Result::kFull) << "bytes";
  EXPECT_EQ(writer.send(Bytes(200), unsent.handler()), FrameWriter::Result::kAccepted);
  EXPECT_EQ(writer.send(Bytes(1), unsent.handler()), FrameWriter::Result::kFull) << "frames";

  const auto left = writer.stop();
  ASSERT_EQ(left.size(), 3u);
  for (const auto& handler : left) (*handler)(NSError{});
  EXPECT_EQ(*unsent.calls, 3);
  EXPECT_EQ(writer.send(Bytes(1)), FrameWriter::Result::kClosed);
}

TEST(FrameWriterTest, FailedWriteIsReportedOnceAndItsFramesCountAsUnwritten) {
  struct Case {
    const char* what;
    bool startFirst;  // the sender writes itself; else the writer thread writes what was queued
  };
  for (const Case& c :
       {Case{"written by the writer thread", false}, Case{"written by the sender", true}}) {
    SocketPair pair;
    std::promise<int> failed;
    std::atomic<int> failures = 0;
    FrameWriter writer(pair.ours, {}, [&](int error) {
      if (++failures == 1) failed.set_value(error);
    });
    pair.theirs.reset();
    Counter unsent;
    if (c.startFirst) writer.start();
    EXPECT_EQ(writer.send(Bytes(10), unsent.handler()), FrameWriter::Result::kAccepted) << c.what;
    if (!c.startFirst) {
      EXPECT_EQ(writer.send(Bytes(10), unsent.handler()), FrameWriter::Result::kAccepted) << c.what;
      writer.start();
    }
    auto error = failed.get_future();
    ASSERT_EQ(error.wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.what;
    EXPECT_EQ(error.get(), EPIPE) << c.what;
    EXPECT_EQ(writer.send(Bytes(1), unsent.handler()), FrameWriter::Result::kClosed) << c.what;
    for (const auto& handler : writer.stop()) (*handler)(NSError{});
    EXPECT_EQ(*unsent.calls, c.startFirst ? 1 : 2) << c.what;
    EXPECT_EQ(failures, 1) << c.what;
  }
}

}  // namespace
}  // namespace platform::xpc

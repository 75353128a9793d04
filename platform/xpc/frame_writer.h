#pragma once

// The sending half of a connection. A frame sent while nothing waits and nothing is being written
// goes to the kernel at once, from the sender's thread, in one non-blocking call; whatever the
// socket does not take then (all of the frame, or its tail) is queued, and a writer thread drains
// the queue, handing every frame waiting at that moment to the kernel in one system call. Frames
// sent in a burst (each within a few microseconds of the one before) are queued too, so that a
// burst costs a handful of system calls instead of one per frame. Frames go out whole and in the
// order their send() calls took the writer's lock, never interleaved.
// Sending never blocks on the socket, so a peer that stops reading stalls only the writer thread;
// the queue's bound caps the memory such a peer can pin. Two buffers take turns, so a steady
// stream allocates nothing.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "platform/foundation/ns_error.h"
#include "platform/foundation/unique_fd.h"

namespace platform::xpc {

// Frames and bytes a connection holds for a peer that does not keep up (bytes count both the
// frames waiting and those being written).
inline constexpr std::size_t kSendQueueMaxBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kSendQueueMaxFrames = 16384;
// A send this soon after the one before is part of a burst. New flows come tens of microseconds
// apart, so their events still go out from the sender's thread.
inline constexpr std::chrono::nanoseconds kSendBurstGap = std::chrono::microseconds(10);

class FrameWriter {
 public:
  struct Limits {
    std::size_t maxBytes = kSendQueueMaxBytes;
    std::size_t maxFrames = kSendQueueMaxFrames;
    std::chrono::nanoseconds burstGap = kSendBurstGap;
    // Tells the burst gap; tests hand in a clock of their own.
    std::chrono::steady_clock::time_point (*now)() = &std::chrono::steady_clock::now;
  };
  // The error handler of a frame's sender, told by the owner when the frame is never written
  // (the writer stopped or the socket failed): stop() hands these back.
  using Unsent = std::shared_ptr<const std::function<void(const NSError&)>>;
  // Runs once, on the thread whose write failed (a sender's or the writer's), when a write fails
  // while the writer was not being stopped; it must not call stop() itself.
  using FailureHandler = std::function<void(int error)>;

  FrameWriter(const UniqueFd& socket, Limits limits, FailureHandler onFailure);
  ~FrameWriter();
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  enum class Result { kAccepted, kFull, kClosed };
  // Writes the frame or queues it (before start() and within a burst, always queues). Thread-safe;
  // never waits for the socket. kAccepted: the frame is written, or will be unless the writer
  // stops or the socket fails first, and then stop() hands back `unsent`. kFull and kClosed take
  // nothing.
  Result send(std::span<const std::uint8_t> frame, const Unsent& unsent = nullptr);

  // Writing may begin: frames queued so far go out first.
  void start();
  // Ends the writer thread (shut the socket down first if it may be blocked in a write) and returns
  // the Unsent handlers of every frame it did not write. Later sends give kClosed.
  std::vector<Unsent> stop();

  // Runs on a sender's thread right after its own write, before it takes the lock again: lets a
  // test send from there, while that write still counts as under way. Set before any send.
  void setAfterSenderWriteHookForTesting(std::function<void()> hook) {
    afterSenderWrite_ = std::move(hook);
  }

 private:
  struct Frames {
    std::vector<std::uint8_t> bytes;  // whole frames, back to back
    std::size_t count = 0;
    std::vector<std::pair<std::size_t, Unsent>> unsent;  // where each such frame ends in `bytes`
    void clear();
  };
  // Who is writing to the socket now; at most one at a time, so that frames never interleave.
  enum class Writing { kNobody, kSender, kWriterThread };

  void run();
  // Writes all of `bytes`; on failure, `written` tells how many went out.
  bool writeAll(const std::vector<std::uint8_t>& bytes, std::size_t& written, int& error);
  // Puts what a sender could not write in front of the queue, where the writer thread takes it.
  void requeueFront(std::span<const std::uint8_t> rest, const Unsent& unsent);
  // Marks the writer failed; true when the failure handler is to run.
  bool failLocked();
  // Unlocks `guard`, waking the writer thread if it waits.
  void wakeWriter(std::unique_lock<std::mutex>& guard);

  const UniqueFd& socket_;
  const Limits limits_;
  const FailureHandler onFailure_;
  std::function<void()> afterSenderWrite_;
  std::thread thread_;

  std::mutex lock_;
  std::condition_variable wake_;      // for the writer thread
  std::condition_variable idle_;      // a sender's write ended
  Frames queued_;                     // guarded by lock_
  Writing writing_ = Writing::kNobody;  // guarded by lock_
  std::size_t writingBytes_ = 0;      // guarded by lock_: of the frames being written
  std::size_t writingFrames_ = 0;     // guarded by lock_
  bool started_ = false;              // guarded by lock_
  // Unset until the first send: a default time point is the clock's epoch (boot time), which
  // may be any distance back.
  std::optional<std::chrono::steady_clock::time_point> lastSend_;  // guarded by lock_
  bool writerWaiting_ = false;        // guarded by lock_
  bool closed_ = false;               // guarded by lock_
  std::vector<Unsent> unwritten_;     // guarded by lock_: of frames a failed write left
};

}  // namespace platform::xpc

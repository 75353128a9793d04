#pragma once

// The sending half of a connection: a bounded queue of encoded frames, kept back to back in one
// buffer, and one thread that drains it, handing every frame waiting at that moment to the kernel
// in one system call. Two buffers take turns, so a steady stream allocates nothing. Enqueueing never
// blocks on the socket, so a peer that stops reading stalls only this thread; the queue's bound
// caps the memory such a peer can pin.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "platform/foundation/unique_fd.h"

namespace platform::xpc {

// Frames and bytes a connection holds for a peer that does not keep up (bytes count both the
// frames waiting and those being written).
inline constexpr std::size_t kSendQueueMaxBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kSendQueueMaxFrames = 16384;

class FrameWriter {
 public:
  struct Limits {
    std::size_t maxBytes = kSendQueueMaxBytes;
    std::size_t maxFrames = kSendQueueMaxFrames;
  };
  // Of a queued frame that will never be written (the writer stopped or the socket failed):
  // stop() hands these back and the owner calls them with its reason.
  using Unsent = std::function<void(long reason)>;
  // Runs once, on the writer thread, when a write fails while the writer was not being stopped;
  // it must not call stop() itself.
  using FailureHandler = std::function<void(int error)>;

  FrameWriter(const UniqueFd& socket, Limits limits, FailureHandler onFailure);
  ~FrameWriter();
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  enum class Result { kQueued, kFull, kClosed };
  // Copies the frame into the queue. Thread-safe. kFull and kClosed queue nothing and drop
  // `unsent` without running it.
  Result enqueue(std::span<const std::uint8_t> frame, Unsent unsent = {});

  void start();
  // Ends the writer thread (shut the socket down first if it may be blocked in a write) and returns
  // the Unsent callbacks of every frame it did not write. Later enqueues give kClosed.
  std::vector<Unsent> stop();

 private:
  struct Frames {
    std::vector<std::uint8_t> bytes;  // whole frames, back to back
    std::size_t count = 0;
    std::vector<std::pair<std::size_t, Unsent>> unsent;  // where each such frame ends in `bytes`
    void clear();
  };
  void run();
  // Writes all of `bytes`; on failure, `written` tells how many went out.
  bool writeAll(const std::vector<std::uint8_t>& bytes, std::size_t& written, int& error);

  const UniqueFd& socket_;
  const Limits limits_;
  const FailureHandler onFailure_;
  std::thread thread_;

  std::mutex lock_;
  std::condition_variable wake_;
  Frames queued_;                    // guarded by lock_
  std::size_t writingBytes_ = 0;     // guarded by lock_: of the frames being written
  std::size_t writingFrames_ = 0;    // guarded by lock_
  bool writerWaiting_ = false;       // guarded by lock_
  bool closed_ = false;              // guarded by lock_
  std::vector<Unsent> unwritten_;    // guarded by lock_: of frames dropped by a failed write
};

}  // namespace platform::xpc

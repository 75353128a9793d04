#pragma once

// The sending half of a connection: a bounded queue of encoded frames and one thread that drains
// it, handing every frame waiting at that moment to the kernel in one system call. Enqueueing never
// blocks on the socket, so a peer that stops reading stalls only this thread; the queue's bound
// caps the memory such a peer can pin.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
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
  // Thread-safe. kFull and kClosed leave `frame` unqueued and `unsent` not run.
  Result enqueue(std::vector<std::uint8_t> frame, Unsent unsent = {});

  void start();
  // Ends the writer thread (shut the socket down first if it may be blocked in a write) and returns
  // the Unsent callbacks of every frame it did not write. Later enqueues give kClosed.
  std::vector<Unsent> stop();

 private:
  struct Entry {
    std::vector<std::uint8_t> frame;
    Unsent unsent;
  };
  void run();
  std::size_t writeBatch(std::vector<Entry>& batch, int& error);

  const UniqueFd& socket_;
  const Limits limits_;
  const FailureHandler onFailure_;
  std::thread thread_;

  std::mutex lock_;
  std::condition_variable wake_;
  std::vector<Entry> queue_;         // guarded by lock_
  std::size_t bytes_ = 0;            // guarded by lock_: queued plus being written
  bool writerWaiting_ = false;       // guarded by lock_
  bool closed_ = false;              // guarded by lock_
  std::vector<Unsent> unwritten_;    // guarded by lock_: of frames dropped by a failed write
};

}  // namespace platform::xpc

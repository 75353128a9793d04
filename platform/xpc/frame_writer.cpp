#include "platform/xpc/frame_writer.h"

#include "platform/xpc/unix_socket.h"

namespace platform::xpc {
namespace {

// A buffer that once held a large frame is let go rather than kept for small ones.
constexpr std::size_t kKeptCapacity = 1024 * 1024;

}  // namespace

void FrameWriter::Frames::clear() {
  if (bytes.capacity() > kKeptCapacity) {
    std::vector<std::uint8_t>().swap(bytes);
  } else {
    bytes.clear();
  }
  count = 0;
  unsent.clear();
}

FrameWriter::FrameWriter(const UniqueFd& socket, Limits limits, FailureHandler onFailure)
    : socket_(socket), limits_(limits), onFailure_(std::move(onFailure)) {}

FrameWriter::~FrameWriter() { stop(); }

FrameWriter::Result FrameWriter::enqueue(std::span<const std::uint8_t> frame, Unsent unsent) {
  std::unique_lock guard(lock_);
  if (closed_) return Result::kClosed;
  if (queued_.count + writingFrames_ >= limits_.maxFrames ||
      queued_.bytes.size() + writingBytes_ + frame.size() > limits_.maxBytes) {
    return Result::kFull;
  }
  queued_.bytes.insert(queued_.bytes.end(), frame.begin(), frame.end());
  ++queued_.count;
  if (unsent) queued_.unsent.emplace_back(queued_.bytes.size(), std::move(unsent));
  if (writerWaiting_) {
    writerWaiting_ = false;
    guard.unlock();
    wake_.notify_one();
  }
  return Result::kQueued;
}

void FrameWriter::start() {
  std::lock_guard guard(lock_);
  if (!closed_ && !thread_.joinable()) thread_ = std::thread([this] { run(); });
}

std::vector<FrameWriter::Unsent> FrameWriter::stop() {
  std::thread writer;
  {
    std::lock_guard guard(lock_);
    closed_ = true;
    writer = std::move(thread_);
  }
  wake_.notify_one();
  if (writer.joinable()) writer.join();
  std::lock_guard guard(lock_);
  std::vector<Unsent> result = std::move(unwritten_);
  unwritten_.clear();
  for (auto& [end, report] : queued_.unsent) result.push_back(std::move(report));
  queued_.clear();
  return result;
}

void FrameWriter::run() {
  Frames writing;
  for (;;) {
    {
      std::unique_lock guard(lock_);
      while (queued_.count == 0 && !closed_) {
        writerWaiting_ = true;
        wake_.wait(guard);
      }
      if (closed_) return;
      std::swap(writing, queued_);
      writingBytes_ = writing.bytes.size();
      writingFrames_ = writing.count;
    }
    std::size_t written = 0;
    int error = 0;
    const bool ok = writeAll(writing.bytes, written, error);
    bool notify = false;
    {
      std::lock_guard guard(lock_);
      writingBytes_ = 0;
      writingFrames_ = 0;
      if (!ok) {
        // Frames that went out whole are the peer's now; the others were never sent.
        for (auto& [end, report] : writing.unsent) {
          if (end > written) unwritten_.push_back(std::move(report));
        }
        notify = !closed_;
        closed_ = true;
      }
    }
    writing.clear();
    if (!ok) {
      if (notify) onFailure_(error);
      return;
    }
  }
}

bool FrameWriter::writeAll(const std::vector<std::uint8_t>& bytes, std::size_t& written, int& error) {
  while (written < bytes.size()) {
    const iovec rest{const_cast<std::uint8_t*>(bytes.data() + written), bytes.size() - written};
    const auto count = writeBuffers(socket_, std::span<const iovec>(&rest, 1));
    if (!count) {
      error = count.error;
      return false;
    }
    written += *count.value;
  }
  return true;
}

}  // namespace platform::xpc

#include "platform/xpc/frame_writer.h"

#include <algorithm>
#include <climits>

#include "platform/xpc/unix_socket.h"

namespace platform::xpc {

FrameWriter::FrameWriter(const UniqueFd& socket, Limits limits, FailureHandler onFailure)
    : socket_(socket), limits_(limits), onFailure_(std::move(onFailure)) {}

FrameWriter::~FrameWriter() { stop(); }

FrameWriter::Result FrameWriter::enqueue(std::vector<std::uint8_t> frame, Unsent unsent) {
  std::unique_lock guard(lock_);
  if (closed_) return Result::kClosed;
  if (queue_.size() >= limits_.maxFrames || bytes_ + frame.size() > limits_.maxBytes) {
    return Result::kFull;
  }
  bytes_ += frame.size();
  queue_.push_back({std::move(frame), std::move(unsent)});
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
  for (Entry& entry : queue_) {
    if (entry.unsent) result.push_back(std::move(entry.unsent));
  }
  queue_.clear();
  bytes_ = 0;
  return result;
}

void FrameWriter::run() {
  std::vector<Entry> batch;
  for (;;) {
    {
      std::unique_lock guard(lock_);
      while (queue_.empty() && !closed_) {
        writerWaiting_ = true;
        wake_.wait(guard);
      }
      if (closed_) return;
      batch.swap(queue_);
    }
    int error = 0;
    const std::size_t writtenFrames = writeBatch(batch, error);
    const bool written = writtenFrames == batch.size();
    std::size_t batchBytes = 0;
    for (const Entry& entry : batch) batchBytes += entry.frame.size();
    bool notify = false;
    {
      std::lock_guard guard(lock_);
      bytes_ -= batchBytes;
      if (!written) {
        for (std::size_t i = writtenFrames; i < batch.size(); ++i) {
          if (batch[i].unsent) unwritten_.push_back(std::move(batch[i].unsent));
        }
        notify = !closed_;
        closed_ = true;
      }
    }
    batch.clear();
    if (!written) {
      if (notify) onFailure_(error);
      return;
    }
  }
}

// Writes the batch, as many frames per call as the kernel takes; gives the number of frames
// written whole, which is less than the batch only when a write failed.
std::size_t FrameWriter::writeBatch(std::vector<Entry>& batch, int& error) {
  std::vector<iovec> vectors;
  vectors.reserve(batch.size());
  for (Entry& entry : batch) vectors.push_back({entry.frame.data(), entry.frame.size()});
  std::size_t first = 0;
  while (first < vectors.size()) {
    const std::size_t count = std::min<std::size_t>(vectors.size() - first, IOV_MAX);
    const auto written = writeBuffers(socket_, std::span<const iovec>(vectors).subspan(first, count));
    if (!written) {
      error = written.error;
      return first;
    }
    std::size_t left = *written.value;
    while (left > 0 && first < vectors.size()) {
      iovec& vector = vectors[first];
      if (left >= vector.iov_len) {
        left -= vector.iov_len;
        ++first;
      } else {
        vector.iov_base = static_cast<std::uint8_t*>(vector.iov_base) + left;
        vector.iov_len -= left;
        left = 0;
      }
    }
  }
  return first;
}

}  // namespace platform::xpc

#include "platform/xpc/frame_writer.h"

#include <algorithm>
#include <cerrno>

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

FrameWriter::Result FrameWriter::send(std::span<const std::uint8_t> frame, const Unsent& unsent) {
  const auto now = limits_.now();
  std::unique_lock guard(lock_);
  if (closed_) return Result::kClosed;
  if (queued_.count + writingFrames_ >= limits_.maxFrames ||
      queued_.bytes.size() + writingBytes_ + frame.size() > limits_.maxBytes) {
    return Result::kFull;
  }
  const bool burst = lastSend_.has_value() && now - *lastSend_ < limits_.burstGap;
  lastSend_ = lastSend_.has_value() ? std::max(*lastSend_, now) : now;
  if (!started_ || writing_ != Writing::kNobody || queued_.count > 0 || burst) {
    // Behind what waits or is being written; whoever writes now hands the queue on.
    queued_.bytes.insert(queued_.bytes.end(), frame.begin(), frame.end());
    ++queued_.count;
    if (unsent) queued_.unsent.emplace_back(queued_.bytes.size(), unsent);
    // A burst's frame may find nobody writing: then the writer thread takes the queue. It is
    // woken once; later frames of the burst find it awake.
    if (started_ && writing_ == Writing::kNobody) wakeWriter(guard);
    return Result::kAccepted;
  }

  writing_ = Writing::kSender;
  writingBytes_ = frame.size();
  writingFrames_ = 1;
  guard.unlock();
  const iovec buffer{const_cast<std::uint8_t*>(frame.data()), frame.size()};
  const auto count = writeBuffersNow(socket_, std::span<const iovec>(&buffer, 1));
  if (afterSenderWrite_) afterSenderWrite_();
  guard.lock();
  writing_ = Writing::kNobody;
  writingBytes_ = 0;
  writingFrames_ = 0;
  idle_.notify_all();
  const std::size_t written = count ? *count.value : 0;
  if (!count && count.error != EAGAIN) {
    if (unsent) unwritten_.push_back(unsent);
    const bool report = failLocked();
    wakeWriter(guard);
    if (report) onFailure_(count.error);
    return Result::kAccepted;
  }
  if (written < frame.size()) {
    if (closed_) {
      // stop() waits for this write to end; it hands the frame's handler back.
      if (unsent) unwritten_.push_back(unsent);
      return Result::kAccepted;
    }
    requeueFront(frame.subspan(written), unsent);
  }
  // Frames queued meanwhile, or the rest of this one, go to the writer thread.
  if (queued_.count > 0) wakeWriter(guard);
  return Result::kAccepted;
}

void FrameWriter::requeueFront(std::span<const std::uint8_t> rest, const Unsent& unsent) {
  queued_.bytes.insert(queued_.bytes.begin(), rest.begin(), rest.end());
  for (auto& [end, report] : queued_.unsent) end += rest.size();
  if (unsent) {
    // Added last and rotated to the front: an insert at the front makes GCC 12 at -O3 warn of a
    // null dereference inside libstdc++ that cannot happen.
    queued_.unsent.emplace_back(rest.size(), unsent);
    std::rotate(queued_.unsent.begin(), queued_.unsent.end() - 1, queued_.unsent.end());
  }
  ++queued_.count;
}

bool FrameWriter::failLocked() {
  const bool report = !closed_;
  closed_ = true;
  return report;
}

void FrameWriter::wakeWriter(std::unique_lock<std::mutex>& guard) {
  const bool waiting = std::exchange(writerWaiting_, false);
  guard.unlock();
  if (waiting) wake_.notify_one();
}

void FrameWriter::start() {
  std::unique_lock guard(lock_);
  if (closed_ || started_) return;
  started_ = true;
  thread_ = std::thread([this] { run(); });
}

std::vector<FrameWriter::Unsent> FrameWriter::stop() {
  std::thread writer;
  {
    std::unique_lock guard(lock_);
    closed_ = true;
    // A sender's write does not block; wait for it so that its frame is accounted for.
    idle_.wait(guard, [this] { return writing_ != Writing::kSender; });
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
      while ((queued_.count == 0 || writing_ != Writing::kNobody) && !closed_) {
        writerWaiting_ = true;
        wake_.wait(guard);
      }
      if (closed_) return;
      std::swap(writing, queued_);
      writing_ = Writing::kWriterThread;
      writingBytes_ = writing.bytes.size();
      writingFrames_ = writing.count;
    }
    std::size_t written = 0;
    int error = 0;
    const bool ok = writeAll(writing.bytes, written, error);
    bool report = false;
    {
      std::lock_guard guard(lock_);
      writing_ = Writing::kNobody;
      writingBytes_ = 0;
      writingFrames_ = 0;
      if (!ok) {
        // Frames that went out whole are the peer's now; the others were never sent.
        for (auto& [end, unsent] : writing.unsent) {
          if (end > written) unwritten_.push_back(std::move(unsent));
        }
        report = failLocked();
      }
    }
    writing.clear();
    if (!ok) {
      if (report) onFailure_(error);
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

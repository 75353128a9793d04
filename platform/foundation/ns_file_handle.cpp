/*
 * Implements NSFileHandle over one owned descriptor or over the null device, which holds none.
 * availableData reads at most one chunk, waitUntilReadable polls until a deadline, and
 * closeAndReturnError gives up the descriptor exactly once. A handle without a valid descriptor
 * reads as end of file, is always ready and closes successfully.
 */
#include "platform/foundation/ns_file_handle.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

namespace platform {
namespace {

// The most that one availableData call returns; longer data takes several calls.
constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

NSFileHandle::NSFileHandle(UniqueFd fd) : fd_(std::move(fd)) {}

std::shared_ptr<NSFileHandle> NSFileHandle::fileHandleWithNullDevice() {
  return std::make_shared<NSFileHandle>(NullDevice{});
}

std::vector<std::uint8_t> NSFileHandle::availableData() {
  std::vector<std::uint8_t> chunk;
  if (!fd_.valid()) return chunk;
  chunk.resize(kReadChunk);
  ssize_t count = 0;
  do {
    count = ::read(fd_.get(), chunk.data(), chunk.size());
  } while (count < 0 && errno == EINTR);
  chunk.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
  return chunk;
}

bool NSFileHandle::waitUntilReadable(std::chrono::milliseconds timeout) {
  if (!fd_.valid()) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The remaining time is recomputed after each EINTR, so retries never stretch the wait.
    // Rounding up lets a remainder under 1 ms still poll, and the clamp keeps the timeout between
    // 0 and the int maximum.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd watch{fd_.get(), POLLIN, 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(std::clamp<std::int64_t>(
                                            left.count(), 0, std::numeric_limits<int>::max())));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;  // let the read report the failure
  }
}

bool NSFileHandle::closeAndReturnError(NSError* error) {
  if (!fd_.valid()) return true;
  // close(2) releases the descriptor even when it reports an error, so it is never retried.
  if (::close(fd_.release()) != 0) {
    const int err = errno;
    // POSIX domain, with the errno as both the code and the underlying error.
    setError(error, NSError{std::string(NSPOSIXErrorDomain), err, std::strerror(err), err});
    return false;
  }
  return true;
}

}  // namespace platform

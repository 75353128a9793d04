#include "platform/foundation/ns_file_handle.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace platform {
namespace {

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

bool NSFileHandle::closeAndReturnError(NSError* error) {
  if (!fd_.valid()) return true;
  // close(2) releases the descriptor even when it reports an error, so it is never retried.
  if (::close(fd_.release()) != 0) {
    const int err = errno;
    setError(error, NSError{std::string(NSPOSIXErrorDomain), err, std::strerror(err), err});
    return false;
  }
  return true;
}

}  // namespace platform

// NSFileHandle: one open file descriptor (or the null device) read and closed as Foundation does.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/foundation/ns_error.h"
#include "platform/foundation/unique_fd.h"

namespace platform {

class NSFileHandle {
 public:
  // Takes ownership of `fd`, which should be close-on-exec.
  explicit NSFileHandle(UniqueFd fd);

 private:
  struct NullDevice {};

 public:
  explicit NSFileHandle(NullDevice) : nullDevice_(true) {}  // see fileHandleWithNullDevice

  // The null device: reads give end of file at once, writes are discarded. Handed to a process as
  // a standard stream, it becomes /dev/null there; the parent holds no descriptor for it.
  static std::shared_ptr<NSFileHandle> fileHandleWithNullDevice();

  // Blocks until some bytes can be read and returns them (at most one chunk of 64 KiB); an empty
  // result means end of file. A handle that is closed, or whose read fails, also gives empty.
  std::vector<std::uint8_t> availableData();

  // Blocks until a read would not block (bytes or end of file) or `timeout` has passed; false on
  // time-out. The null device and a closed handle are always ready.
  bool waitUntilReadable(std::chrono::milliseconds timeout);

  // Closes the descriptor. Closing a closed handle or the null device succeeds.
  bool closeAndReturnError(NSError* error);

  bool isNullDevice() const { return nullDevice_; }
  // -1 for the null device and once closed.
  int fileDescriptor() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  bool nullDevice_ = false;
};

}  // namespace platform

// NSPipe: a one-way channel as a pair of file handles, both ends close-on-exec.
#pragma once

#include <memory>

#include "platform/foundation/ns_file_handle.h"

namespace platform {

class NSPipe {
 public:
  // A new pipe, or null when the system has no descriptors left.
  static std::shared_ptr<NSPipe> pipe();

  const std::shared_ptr<NSFileHandle>& fileHandleForReading() const { return reading_; }
  const std::shared_ptr<NSFileHandle>& fileHandleForWriting() const { return writing_; }

 private:
  struct Ends {
    std::shared_ptr<NSFileHandle> reading;
    std::shared_ptr<NSFileHandle> writing;
  };

 public:
  explicit NSPipe(Ends ends)  // see pipe()
      : reading_(std::move(ends.reading)), writing_(std::move(ends.writing)) {}

 private:
  const std::shared_ptr<NSFileHandle> reading_;
  const std::shared_ptr<NSFileHandle> writing_;
};

}  // namespace platform

/*
 * Makes a pipe with a single pipe2 call, close-on-exec from the start, and wraps its read and
 * write descriptors in separate file handles.
 */
#include "platform/foundation/ns_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>

namespace platform {

std::shared_ptr<NSPipe> NSPipe::pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return nullptr;
  return std::make_shared<NSPipe>(Ends{std::make_shared<NSFileHandle>(UniqueFd(fds[0])),
                                       std::make_shared<NSFileHandle>(UniqueFd(fds[1]))});
}

}  // namespace platform

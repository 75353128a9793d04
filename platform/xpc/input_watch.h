#pragma once

// Many sockets watched for input by one thread (epoll): each is armed for one wake-up at a time,
// so that whoever handles its input re-arms it when done and two handlers never meet. Thin calls;
// errno becomes a SysResult error here.

#include <cstdint>
#include <span>

#include "platform/foundation/sys_result.h"
#include "platform/foundation/unique_fd.h"

namespace platform::xpc {

class InputWatch {
 public:
  // The key wait() gives once interrupt() was called.
  static constexpr std::uint64_t kInterrupted = 0;

  // A new watch; EMFILE and the like when the kernel gives none.
  static SysResult<InputWatch> make();

  // Watches `socket` (kept open by the caller until forget()) for one report of input, end of
  // stream or an error, under `key` (not kInterrupted); an errno when it cannot.
  int add(int socket, std::uint64_t key);
  // Watches an added socket for its next report.
  int rearm(int socket, std::uint64_t key);
  // Stops watching `socket`; call before it is closed.
  void forget(int socket);
  // Waits until watched sockets have something to report, and fills `keys` with the keys of
  // those ready; the count, never 0.
  SysResult<std::size_t> wait(std::span<std::uint64_t> keys);
  // Makes a wait() in progress and every later one return at once with kInterrupted among its
  // keys, for the thread that waits to stop. Any thread may call it.
  void interrupt();

 private:
  InputWatch(UniqueFd poll, UniqueFd wakeUp) : poll_(std::move(poll)), wakeUp_(std::move(wakeUp)) {}

  UniqueFd poll_;
  UniqueFd wakeUp_;  // an eventfd, watched under kInterrupted
};

}  // namespace platform::xpc

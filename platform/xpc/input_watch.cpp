/*
 * Wraps an epoll instance and an eventfd. make() registers the eventfd under kInterrupted, add()
 * and rearm() arm a socket for a single report, and wait() copies the keys of ready entries out to
 * the caller. Each socket is armed one-shot, so after one report it stays silent until rearm() is
 * called; the caller therefore decides when the next report may come.
 */
#include "platform/xpc/input_watch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace platform::xpc {

SysResult<InputWatch> InputWatch::make() {
  UniqueFd poll(::epoll_create1(EPOLL_CLOEXEC));
  if (!poll.valid()) return SysResult<InputWatch>::failure(errno);
  UniqueFd wakeUp(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeUp.valid()) return SysResult<InputWatch>::failure(errno);
  epoll_event event{};
  event.events = EPOLLIN;
  // Registered without EPOLLONESHOT and never read, so once interrupt() has written, the counter
  // stays readable and every later wait() reports kInterrupted again.
  event.data.u64 = kInterrupted;
  if (::epoll_ctl(poll.get(), EPOLL_CTL_ADD, wakeUp.get(), &event) != 0) {
    return SysResult<InputWatch>::failure(errno);
  }
  return SysResult<InputWatch>::success(InputWatch(std::move(poll), std::move(wakeUp)));
}

namespace {

int watchOnce(int poll, int operation, int socket, std::uint64_t key) {
  epoll_event event{};
  // EPOLLRDHUP makes a peer that shuts down its writing half a report too, not only readable
  // bytes.
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  event.data.u64 = key;
  return ::epoll_ctl(poll, operation, socket, &event) == 0 ? 0 : errno;
}

}  // namespace

int InputWatch::add(int socket, std::uint64_t key) {
  return watchOnce(poll_.get(), EPOLL_CTL_ADD, socket, key);
}

int InputWatch::rearm(int socket, std::uint64_t key) {
  return watchOnce(poll_.get(), EPOLL_CTL_MOD, socket, key);
}

void InputWatch::forget(int socket) { ::epoll_ctl(poll_.get(), EPOLL_CTL_DEL, socket, nullptr); }

SysResult<std::size_t> InputWatch::wait(std::span<std::uint64_t> keys) {
  std::array<epoll_event, 64> events;
  // At most 64 keys per call. A span of 10 gets at most 10; the rest stay ready for the next call.
  const int capacity = static_cast<int>(std::min(keys.size(), events.size()));
  int ready;
  do {
    // A timeout of -1 blocks until something is ready; a signal's EINTR only restarts the wait.
    ready = ::epoll_wait(poll_.get(), events.data(), capacity, -1);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return SysResult<std::size_t>::failure(errno);
  for (int i = 0; i < ready; ++i) {
    keys[static_cast<std::size_t>(i)] = events[static_cast<std::size_t>(i)].data.u64;
  }
  return SysResult<std::size_t>::success(static_cast<std::size_t>(ready));
}

void InputWatch::interrupt() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wakeUp_.get(), &one, sizeof one);
}

}  // namespace platform::xpc

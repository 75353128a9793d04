/*
 * Forks a child that opens a path, takes its flock and reports over one pipe whether it did. The
 * child then blocks on a second pipe until the parent closes its end, which the destructor does
 * before it waits for the child.
 */
#include "platform/foundation/testing/lock_holder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace platform::testing {

LockHolder::LockHolder(const std::string& path) {
  int ready[2];
  int release[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  if (::pipe2(release, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  child_ = ::fork();
  if (child_ == 0) {
    // Only async-signal-safe calls: the test process may have other threads.
    ::close(ready[0]);
    ::close(release[1]);
    ::alarm(60);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const char took = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    if (::write(ready[1], &took, 1) != 1) ::_exit(1);
    char byte = 0;
    // read returns 0 once every write end of the release pipe is closed; only EINTR is retried.
    while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  release_ = release[1];
  char took = 'n';
  if (child_ > 0) {
    while (::read(ready[0], &took, 1) < 0 && errno == EINTR) {
    }
  }
  ::close(ready[0]);
  took_ = took == 'y';
}

LockHolder::~LockHolder() {
  if (release_ >= 0) ::close(release_);
  if (child_ > 0) {
    while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

bool LockHolder::holds() const {
  siginfo_t info{};
  // WNOWAIT leaves an exited child unreaped for the destructor's waitpid; with WNOHANG, si_pid
  // stays 0 while the child still runs.
  return child_ > 0 && took_ &&
         ::waitid(P_PID, static_cast<id_t>(child_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

}  // namespace platform::testing

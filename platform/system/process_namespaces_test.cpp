#include "platform/system/process_namespaces.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "platform/foundation/unique_fd.h"
#include "platform/system/libproc.h"

namespace platform {
namespace {

TEST(ProcessNamespacesTest, AProcessSharesTheNamespacesItLivesIn) {
  const auto own = ownNamespaces();
  ASSERT_TRUE(own.has_value());
  const auto token = LibProc::system().auditTokenForPid(::getpid());
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(processNamespaces(*token), own);

  audit_token_t stale = *token;
  stale.val[7] ^= 1;  // another generation: a process that would have reused the ID
  EXPECT_FALSE(processNamespaces(stale).has_value());
}

// A process that entered namespaces of its own making (`flags` for unshare), until killed. With
// CLONE_NEWPID it is a child of the process that unshared, since that one stays where it was.
class ProcessInNewNamespaces {
 public:
  explicit ProcessInNewNamespaces(int flags) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    const UniqueFd reader(report[0]);
    UniqueFd writer(report[1]);
    starter_ = ::fork();
    if (starter_ == 0) {
      // Only calls that are safe after fork in a threaded process.
      int result[2] = {0, 0};
      if (::unshare(flags) != 0) {
        result[0] = errno;
      } else if ((flags & CLONE_NEWPID) != 0) {
        const pid_t inside = ::fork();
        if (inside == 0) {
          ::pause();
          ::_exit(0);
        }
        result[1] = inside;  // as the starter sees it, which is where the test is
      } else {
        result[1] = ::getpid();
      }
      [[maybe_unused]] const ssize_t sent = ::write(writer.get(), result, sizeof result);
      ::pause();
      ::_exit(0);
    }
    writer.reset();
    int result[2] = {0, 0};
    if (starter_ > 0 && ::read(reader.get(), result, sizeof result) == sizeof result) {
      error_ = result[0];
      pid_ = result[1];
    }
  }
  ~ProcessInNewNamespaces() {
    if (pid_ > 0 && pid_ != starter_) ::kill(pid_, SIGKILL);
    if (starter_ > 0) {
      ::kill(starter_, SIGKILL);
      ::waitpid(starter_, nullptr, 0);
    }
  }
  ProcessInNewNamespaces(const ProcessInNewNamespaces&) = delete;
  ProcessInNewNamespaces& operator=(const ProcessInNewNamespaces&) = delete;

  pid_t pid() const { return pid_; }
  int error() const { return error_; }

 private:
  pid_t starter_ = -1;
  pid_t pid_ = 0;
  int error_ = 0;
};

TEST(ProcessNamespacesTest, TellsAProcessInNamespacesOfItsOwnMaking) {
  const auto own = ownNamespaces();
  ASSERT_TRUE(own.has_value());
  struct Case {
    const char* what;
    int flags;
    bool sameUser;
    bool samePid;
  };
  const Case cases[] = {
      {"a user namespace", CLONE_NEWUSER, false, true},
      {"user and PID namespaces", CLONE_NEWUSER | CLONE_NEWPID, false, false},
  };
  for (const Case& c : cases) {
    ProcessInNewNamespaces process(c.flags);
    if (process.error() == EPERM || process.error() == ENOSPC || process.error() == EINVAL) {
      GTEST_SKIP() << "this kernel or its settings let no process make " << c.what << ": "
                   << std::strerror(process.error());
    }
    ASSERT_GT(process.pid(), 0) << c.what << ": " << std::strerror(process.error());
    const auto token = LibProc::system().auditTokenForPid(process.pid());
    ASSERT_TRUE(token.has_value()) << c.what;
    const auto theirs = processNamespaces(*token);
    ASSERT_TRUE(theirs.has_value()) << c.what;
    EXPECT_EQ(theirs->user == own->user, c.sameUser) << c.what;
    EXPECT_EQ(theirs->pid == own->pid, c.samePid) << c.what;
  }
}

}  // namespace
}  // namespace platform

/*
 * Compares this process's namespaces with those read through its own audit token, and with those
 * of a child cloned into new namespaces; a stale token must read as nothing. The child only waits
 * in pause until its owner kills and reaps it.
 */
#include "platform/system/process_namespaces.h"

#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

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

// A child made in namespaces of its own (`flags` for clone), until killed. Made by clone rather
// than a fork that then unshares: a process that runs other threads (a sanitizer's, say) may not
// unshare its user namespace.
class ProcessInNewNamespaces {
 public:
  explicit ProcessInNewNamespaces(int flags) {
    // With SIGCHLD as the exit signal, waitpid reaps the child like a forked one. The raw syscall
    // returns 0 in the child, which sleeps until killed.
    const long pid = ::syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, 0);
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
    if (pid < 0) {
      error_ = errno;
    } else {
      pid_ = static_cast<pid_t>(pid);
    }
  }
  ~ProcessInNewNamespaces() {
    // Only a child that was made is killed and reaped. pid_ stays 0 when clone failed, with error_
    // holding its errno.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ProcessInNewNamespaces(const ProcessInNewNamespaces&) = delete;
  ProcessInNewNamespaces& operator=(const ProcessInNewNamespaces&) = delete;

  pid_t pid() const { return pid_; }
  int error() const { return error_; }

 private:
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
    // These errors mean the kernel or its limits refuse the namespace, so the test skips. Any
    // other failure fails at the next assertion.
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

#include "tools/velk-app/helper_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

extern char** environ;

namespace velk::tools {
namespace {

// The child's side, between fork and exec: this process may have other threads, so only calls
// that are safe after fork. Reports a failure as an errno through `report` and ends.
[[noreturn]] void becomeHelper(pid_t parent, int listeningSocket, int report, const char* path,
                               char* const* argv, char* const* envp) {
  int error = 0;
  // The helper gets nothing of velk-app's set-group-ID start: no exec of it is then a set-ID one,
  // which would clear the signal asked for below. Raw calls: glibc's set*id talk to other threads.
  // Only IDs that differ are set: in a user namespace that maps none of them, setting even the
  // same ID again fails.
  gid_t group = 0, effectiveGroup = 0, savedGroup = 0;
  uid_t user = 0, effectiveUser = 0, savedUser = 0;
  ::getresgid(&group, &effectiveGroup, &savedGroup);
  ::getresuid(&user, &effectiveUser, &savedUser);
  if ((effectiveGroup != group || savedGroup != group) &&
      ::syscall(SYS_setresgid, group, group, group) != 0) {
    error = errno;
  } else if ((effectiveUser != user || savedUser != user) &&
             ::syscall(SYS_setresuid, user, user, user) != 0) {
    error = errno;
  }
  // The signal to end with when the parent ends; kept across exec. Asked for before the parent
  // is looked at, so that a parent that ends at any moment is either seen gone here or signals.
  if (error == 0 && ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    error = errno;
  } else if (error == 0 && ::getppid() != parent) {
    error = ESRCH;  // velk-app ended before the helper was bound to it
  }
  // What velk-app ignores (SIGPIPE) or blocks stays so across exec; the helper starts clean.
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &standard, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (error == 0) {
    // dup2 onto itself would leave close-on-exec set.
    const bool placed = listeningSocket == 3 ? ::fcntl(3, F_SETFD, 0) == 0
                                             : ::dup2(listeningSocket, 3) == 3;
    if (!placed) error = errno;
  }
  if (error == 0) {
    ::execve(path, argv, envp);
    error = errno;
  }
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

}  // namespace

std::string describeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const char* name = ::strsignal(signal);
    return "was killed by signal " + std::to_string(signal) +
           (name != nullptr ? " (" + std::string(name) + ")" : std::string());
  }
  return "ended (wait status " + std::to_string(status) + ")";
}

HelperProcess::HelperProcess(const std::string& path, int listeningSocket) {
  // Everything the child needs is made before the fork.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    if (!text.starts_with("LISTEN_FDS=") && !text.starts_with("LISTEN_PID=")) {
      environment.emplace_back(text);
    }
  }
  environment.push_back("LISTEN_FDS=1");
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = path;
  char* argv[] = {program.data(), nullptr};

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "velk-app: cannot start %s: %s\n", path.c_str(), std::strerror(errno));
    return;
  }
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) becomeHelper(parent, listeningSocket, report[1], path.c_str(), argv, envp.data());
  const int forkError = errno;
  ::close(report[1]);
  int error = 0;
  ssize_t got = 0;
  if (child > 0) {
    // End of file: the exec succeeded and closed the child's end.
    while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
  }
  ::close(report[0]);
  if (child < 0 || got > 0) {
    if (child > 0) {
      int status = 0;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }
    std::fprintf(stderr, "velk-app: cannot start %s: %s\n", path.c_str(),
                 std::strerror(child < 0 ? forkError : error));
    return;
  }
  pid_ = child;
}

HelperProcess::~HelperProcess() {
  if (pid_ <= 0) return;
  if (running()) ::kill(pid_, SIGTERM);
  int status = 0;
  while (!exited_ && ::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

bool HelperProcess::running() {
  if (exited_ || pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    exited_ = true;
    std::fprintf(stderr, "velk-app: the inventory helper %s\n", describeWaitStatus(status).c_str());
  }
  return !exited_;
}

}  // namespace velk::tools

/*
 * Starts a child with posix_spawn and tracks it through a pidfd. launchAndReturnError flattens the
 * path, arguments and environment into NUL-terminated arrays, turns each configured stream into a
 * spawn file action, spawns, then opens the pidfd. stateMutex_ guards the fields and is held only
 * briefly. reapMutex_ serialises the blocking wait, so one thread reaps and later waiters find
 * exit_ already set and return. Once exit_ is set, the pidfd is never polled, signalled or waited
 * on again.
 */
#include "platform/foundation/ns_task.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace platform {
namespace {

// The code is the errno value itself, so callers can compare it with ENOENT, EACCES and the like.
NSError posixError(int err, const std::string& what) {
  return NSError{std::string(NSPOSIXErrorDomain), err, what + ": " + std::strerror(err), err};
}

class SpawnFileActions {
 public:
  SpawnFileActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// How one standard stream reaches the child: inherited, /dev/null, or a descriptor of ours.
struct ChildStream {
  enum class Kind { inherit, nullDevice, descriptor } kind = Kind::inherit;
  int fd = -1;
  std::shared_ptr<NSFileHandle> parentCopy;  // pipe end to close here after launch
};

// An unset stream, a null pipe or a null handle all mean inherit. For input the child gets the
// pipe's read end, otherwise its write end. That end is kept in parentCopy so launch can close our
// copy; a handle given directly is never closed here.
ChildStream resolve(const std::optional<NSTaskStream>& stream, bool isInput) {
  if (!stream) return {};
  if (const auto* pipe = std::get_if<std::shared_ptr<NSPipe>>(&*stream)) {
    if (!*pipe) return {};
    const auto& end = isInput ? (*pipe)->fileHandleForReading() : (*pipe)->fileHandleForWriting();
    return {ChildStream::Kind::descriptor, end->fileDescriptor(), end};
  }
  const auto& handle = std::get<std::shared_ptr<NSFileHandle>>(*stream);
  if (!handle) return {};
  if (handle->isNullDevice()) return {ChildStream::Kind::nullDevice, -1, nullptr};
  return {ChildStream::Kind::descriptor, handle->fileDescriptor(), nullptr};
}

// glibc 2.36 declares these without C linkage, so they are reached through syscall(2).
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSendSignal(int pidfd, int signalNumber) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signalNumber, nullptr, 0));
}

// Retries on EINTR. info is cleared on each try, so a WNOHANG call that finds the child still
// running leaves si_pid at zero.
int waitForExit(int pidfd, siginfo_t& info, int options) {
  int result = 0;
  do {
    info = siginfo_t{};
    result = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                      WEXITED | options);
  } while (result != 0 && errno == EINTR);
  return result;
}

}  // namespace

// The state lock is held throughout, so exit_ cannot change under the check. The pidfd is moved
// into the thread and stays open until that thread has reaped the child.
NSTask::~NSTask() {
  const std::lock_guard state(stateMutex_);
  if (!launched_ || exit_) return;
  siginfo_t info{};
  if (waitForExit(pidfd_.get(), info, WNOHANG) != 0) return;  // reaped by someone else
  if (info.si_pid != 0) return;                               // reaped just now
  // Still running: reap it whenever it ends, so that it never stays a zombie.
  std::thread([pidfd = std::move(pidfd_)] {
    siginfo_t ignored{};
    waitForExit(pidfd.get(), ignored, 0);
  }).detach();
}

// The lock is held across the whole launch, so a concurrent second launch waits for it and then
// fails with EBUSY.
bool NSTask::launchAndReturnError(NSError* error) {
  const std::lock_guard state(stateMutex_);
  if (launched_) {
    setError(error, posixError(EBUSY, "the task was launched before"));
    return false;
  }
  if (!executableURL_) {
    setError(error, posixError(ENOENT, "no executable"));
    return false;
  }
  const std::string path = executableURL_->path();

  // argv[0] is the executable's path; for example, /bin/sh with arguments {"-c", "x"} gives
  // {"/bin/sh", "-c", "x", NULL}.
  std::vector<std::string> argumentTexts = {path};
  argumentTexts.insert(argumentTexts.end(), arguments_.begin(), arguments_.end());
  std::vector<std::string> environmentTexts;
  if (environment_) {
    for (const auto& [name, value] : *environment_) environmentTexts.push_back(name + "=" + value);
  }
  // A NUL would silently cut a text short: run another path, or pass another argument.
  for (const auto* texts : {&argumentTexts, &environmentTexts}) {
    for (const std::string& text : *texts) {
      if (text.find('\0') != std::string::npos) {
        setError(error, posixError(EINVAL, "a NUL inside the path, an argument or a variable"));
        return false;
      }
    }
  }
  std::vector<char*> argv;
  for (std::string& text : argumentTexts) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& text : environmentTexts) envp.push_back(text.data());
  envp.push_back(nullptr);

  const ChildStream streams[] = {resolve(standardInput_, true), resolve(standardOutput_, false),
                                 resolve(standardError_, false)};
  SpawnFileActions actions;
  // target is the child's descriptor number: 0 for stdin, 1 for stdout, 2 for stderr. An inherited
  // stream adds no action, so the child keeps ours.
  for (int target = 0; target < 3; ++target) {
    const ChildStream& stream = streams[target];
    int rc = 0;
    if (stream.kind == ChildStream::Kind::nullDevice) {
      rc = posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null",
                                            target == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (stream.kind == ChildStream::Kind::descriptor) {
      // A handle already closed reports -1, so launch fails with EBADF here rather than at spawn
      // time.
      rc = stream.fd < 0 ? EBADF : posix_spawn_file_actions_adddup2(actions.get(), stream.fd, target);
    }
    if (rc != 0) {
      setError(error, posixError(rc, "cannot hand a standard stream to " + path));
      return false;
    }
  }
  // Whatever this process has open without close-on-exec stays here.
  if (const int rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3); rc != 0) {
    setError(error, posixError(rc, "cannot prepare " + path));
    return false;
  }

  SpawnAttributes attributes;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // SETSIGDEF over the full set resets every handler to its default in the child, and the empty
  // mask unblocks all signals, so a SIGTERM we block or ignore still reaches it.
  posix_spawnattr_setsigmask(attributes.get(), &none);
  posix_spawnattr_setsigdefault(attributes.get(), &all);
  posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), actions.get(), attributes.get(), argv.data(),
                               environment_ ? envp.data() : environ);
  if (rc != 0) {
    setError(error, posixError(rc, "cannot run " + path));
    return false;
  }
  // The child cannot be reaped by anyone but us before this, so its ID is still its own.
  const int pidfd = pidfdOpen(pid);
  // On failure the child is killed and reaped at once, so a failed launch leaves neither a process
  // nor a zombie, and the task stays unlaunched.
  if (pidfd < 0) {
    const int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    setError(error, posixError(err, "cannot watch " + path));
    return false;
  }
  launched_ = true;
  pid_ = pid;
  pidfd_ = UniqueFd(pidfd);
  // Closed only after success: the child holds its own duplicate by now, while a failed launch
  // leaves the caller's pipe intact.
  for (const ChildStream& stream : streams) {
    if (stream.parentCopy) stream.parentCopy->closeAndReturnError(nullptr);
  }
  return true;
}

bool NSTask::sendSignal(int signalNumber) {
  const std::lock_guard state(stateMutex_);
  if (!launched_ || exit_) return false;
  return pidfdSendSignal(pidfd_.get(), signalNumber) == 0;
}

bool NSTask::isRunning() const {
  const std::lock_guard state(stateMutex_);
  if (!launched_ || exit_) return false;
  // The pidfd becomes readable when the process exits, before it is reaped.
  pollfd watch{pidfd_.get(), POLLIN, 0};
  // poll returns 0 when the pidfd is not readable, meaning not yet exited; an error of -1 also
  // counts as not running.
  return ::poll(&watch, 1, 0) == 0;
}

pid_t NSTask::processIdentifier() const {
  const std::lock_guard state(stateMutex_);
  return pid_;
}

// reapMutex_ is taken first, and the state lock is released during the blocking wait, so other
// threads can still query or signal the child meanwhile.
void NSTask::waitUntilExit() {
  const std::lock_guard reaping(reapMutex_);
  int pidfd = -1;
  {
    const std::lock_guard state(stateMutex_);
    if (!launched_ || exit_) return;
    pidfd = pidfd_.get();  // stays open until destruction
  }
  siginfo_t info{};
  // Starts as a signal with status 0, which remains when waitid fails because the child was reaped
  // elsewhere.
  Exit result{0, NSTaskTerminationReasonUncaughtSignal};
  if (waitForExit(pidfd, info, 0) == 0 && info.si_code == CLD_EXITED) {
    result = {info.si_status, NSTaskTerminationReasonExit};
  } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    // For a death by signal, si_status holds the signal number itself.
    result.status = info.si_status;
  }
  const std::lock_guard state(stateMutex_);
  exit_ = result;
}

int NSTask::terminationStatus() const {
  const std::lock_guard state(stateMutex_);
  return exit_ ? exit_->status : 0;
}

NSTaskTerminationReason NSTask::terminationReason() const {
  const std::lock_guard state(stateMutex_);
  return exit_ ? exit_->reason : NSTaskTerminationReasonExit;
}

}  // namespace platform

/*
 * Starts a test peer with posix_spawn, wiring its standard input and output to pipes whose other
 * ends this object keeps. readLine() buffers what the child prints and hands it back line by line.
 * wait() reaps the child once and caches the status. The destructor kills and reaps any child the
 * test left running.
 */
#include "platform/xpc/testing/peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

extern char** environ;

namespace platform::testing {
namespace {

// Long enough for any honest run on a loaded machine; only a hang reaches it.
constexpr int kHangMilliseconds = 60'000;

}  // namespace

PeerProcess::PeerProcess(const std::string& program, const std::vector<std::string>& arguments,
                         int descriptor3) {
  int in[2], out[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child. The dup2 actions below give the child
  // copies on descriptors 0 and 1, and dup2 leaves those open across exec.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  input_.reset(in[1]);
  output_.reset(out[0]);
  // The child's ends close when the constructor returns, after the spawn. With no write end of
  // `out` left in the parent, readLine() sees end of output once the child exits.
  UniqueFd childIn(in[0]), childOut(out[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, childIn.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, childOut.get(), STDOUT_FILENO);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // Inherited socket-activation variables are dropped, so the child sees LISTEN_FDS only when
    // descriptor 3 is handed over. LISTEN_PID is not set, and takeInheritedListeningSocket()
    // accepts its absence.
    if (text.rfind("LISTEN_FDS=", 0) != 0 && text.rfind("LISTEN_PID=", 0) != 0) {
      environment.push_back(text);
    }
  }
  if (descriptor3 >= 0) {
    posix_spawn_file_actions_adddup2(&actions, descriptor3, 3);
    environment.push_back("LISTEN_FDS=1");
  }
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const int error = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    ADD_FAILURE() << "cannot start " << program << ": " << error;
    pid_ = -1;
  }
}

PeerProcess::~PeerProcess() {
  if (pid_ > 0 && !reaped_) {
    kill();
    wait();
  }
}

std::string PeerProcess::readLine() {
  for (;;) {
    const auto newline = buffered_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return line;
    }
    pollfd readable{output_.get(), POLLIN, 0};
    if (::poll(&readable, 1, kHangMilliseconds) != 1) {
      ADD_FAILURE() << "peer " << pid_ << " printed nothing";
      return {};
    }
    char chunk[256];
    const ssize_t count = ::read(output_.get(), chunk, sizeof chunk);
    // At end of output, whatever partial last line was buffered is returned, possibly empty, and
    // the buffer is cleared.
    if (count <= 0) return std::exchange(buffered_, {});
    buffered_.append(chunk, static_cast<std::size_t>(count));
  }
}

void PeerProcess::kill() {
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

int PeerProcess::wait() {
  if (pid_ <= 0) return -1;
  if (reaped_) return status_;
  // A pidfd turns readable when the process exits, which bounds the wait. Without one, waitpid
  // below blocks with no bound.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    pollfd exited{pidfd, POLLIN, 0};
    if (::poll(&exited, 1, kHangMilliseconds) != 1) {
      ADD_FAILURE() << "peer " << pid_ << " did not exit";
      ::kill(pid_, SIGKILL);
    }
    ::close(pidfd);
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  // For example, a child killed by SIGKILL (9) gives 137, and exit(3) gives 3.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

}  // namespace platform::testing

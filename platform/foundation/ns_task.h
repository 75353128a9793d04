// NSTask: a child process started directly (no shell) with posix_spawn and watched through a
// pidfd, so that no signal it sends can reach another process that later got the same ID.
//
// Configure, then launch once. After launch the object may be queried and signalled from any
// thread. A child is always reaped: by waitUntilExit, or, when the object goes away first, by a
// thread that waits for it in the background.
#pragma once

#include <sys/types.h>

#include <csignal>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/foundation/ns_error.h"
#include "platform/foundation/ns_file_handle.h"
#include "platform/foundation/ns_pipe.h"
#include "platform/foundation/ns_url.h"
#include "platform/foundation/unique_fd.h"

namespace platform {

enum NSTaskTerminationReason : long {
  NSTaskTerminationReasonExit = 1,
  NSTaskTerminationReasonUncaughtSignal = 2,
};

// A standard stream of the child: a pipe (the child gets the end that fits the stream) or a
// file handle (possibly the null device). Unset streams are inherited from this process.
using NSTaskStream = std::variant<std::shared_ptr<NSPipe>, std::shared_ptr<NSFileHandle>>;

class NSTask {
 public:
  NSTask() = default;
  ~NSTask();
  NSTask(const NSTask&) = delete;
  NSTask& operator=(const NSTask&) = delete;

  // Configuration; takes effect at launch.
  void setExecutableURL(NSURL url) { executableURL_ = std::move(url); }
  // The arguments after the program name; argument 0 is the executable's path.
  void setArguments(std::vector<std::string> arguments) { arguments_ = std::move(arguments); }
  // Exactly these variables; without a call the child inherits this process's environment.
  void setEnvironment(std::map<std::string, std::string> environment) {
    environment_ = std::move(environment);
  }
  void setStandardInput(NSTaskStream stream) { standardInput_ = std::move(stream); }
  void setStandardOutput(NSTaskStream stream) { standardOutput_ = std::move(stream); }
  void setStandardError(NSTaskStream stream) { standardError_ = std::move(stream); }

  // Starts the child. It gets its three standard streams and no other descriptor, default signal
  // handling and an empty signal mask. For a pipe given as a stream, this process's copy of the
  // end handed to the child is closed, so that the other end sees end of file when the child
  // (and whatever inherited it) is done. Fails (with a POSIX-domain error) when there is no
  // executable, it cannot be run, or the task was launched before.
  [[nodiscard]] bool launchAndReturnError(NSError* error);

  // SIGTERM to the child, if it has not been reaped yet.
  void terminate() { sendSignal(SIGTERM); }
  // `signalNumber` to the child through its pidfd: never reaches a recycled process ID. False
  // when not launched, already reaped or when the signal could not be sent.
  bool sendSignal(int signalNumber);

  // Launched and not yet exited.
  bool isRunning() const;
  // The child's process ID; 0 before launch.
  pid_t processIdentifier() const;
  // Blocks until the child has exited and reaps it; returns at once when not launched.
  void waitUntilExit();
  // Meaningful after exit: the exit status, or the number of the signal that ended the child;
  // and how it ended. A child reaped behind this object's back (by a wait for any child) counts
  // as ended by a signal, since nothing is known of its exit.
  int terminationStatus() const;
  NSTaskTerminationReason terminationReason() const;

 private:
  struct Exit {
    int status;
    NSTaskTerminationReason reason;
  };

  std::optional<NSURL> executableURL_;
  std::vector<std::string> arguments_;
  std::optional<std::map<std::string, std::string>> environment_;
  std::optional<NSTaskStream> standardInput_;
  std::optional<NSTaskStream> standardOutput_;
  std::optional<NSTaskStream> standardError_;

  std::mutex reapMutex_;  // held while waiting to reap
  mutable std::mutex stateMutex_;
  bool launched_ = false;     // guarded by stateMutex_
  pid_t pid_ = 0;             // guarded by stateMutex_
  UniqueFd pidfd_;            // guarded by stateMutex_; open from launch to destruction
  std::optional<Exit> exit_;  // guarded by stateMutex_; set once reaped
};

}  // namespace platform

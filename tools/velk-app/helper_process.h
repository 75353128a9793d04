// The inventory helper process as velk-app starts it, playing what launchd does for an XPC
// service on macOS: the service gets its listening socket (descriptor 3, LISTEN_FDS=1) and lives
// no longer than its application, however the application ends.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace velk::tools {

class HelperProcess {
 public:
  // Starts `path` with `listeningSocket` as its descriptor 3. The kernel kills it (SIGKILL) when
  // the thread that starts it ends, which for velk-app's main thread is when velk-app ends, also
  // by SIGKILL; if velk-app is already gone by the time the child could ask for that, the child
  // does not start the helper at all. On failure says why on standard error.
  HelperProcess(const std::string& path, int listeningSocket);
  // Stops the helper (SIGTERM) if it still runs, and reaps it.
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Whether it still runs; once it has ended, says how on standard error (once). Unreaped, its
  // process ID cannot be reused, so the signal of the destructor reaches no other process.
  bool running();

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

// How a process ended, in words, from its wait status: "exited with status 2", "was killed by
// signal 9 (Killed)".
std::string describeWaitStatus(int status);

}  // namespace velk::tools

#pragma once

// A child process for XPC tests: the peer program (or a signed copy of it) with pipes on its
// standard input and output, and optionally a listening socket handed over as descriptor 3.

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/foundation/unique_fd.h"

namespace platform::testing {

class PeerProcess {
 public:
  // `descriptor3`, when valid, becomes the child's descriptor 3 with LISTEN_FDS=1 set.
  PeerProcess(const std::string& program, const std::vector<std::string>& arguments,
              int descriptor3 = -1);
  ~PeerProcess();  // kills the child if it still runs
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  pid_t pid() const { return pid_; }
  // One line of its output without the newline; empty at end of output. Fails the test after a
  // bound that only a hang reaches.
  std::string readLine();
  void closeInput() { input_.reset(); }
  void kill();
  // Its exit status (a signal gives 128 + the signal); fails the test and kills it on a hang.
  int wait();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  UniqueFd input_;
  UniqueFd output_;
  std::string buffered_;
};

}  // namespace platform::testing

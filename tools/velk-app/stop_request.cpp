#include "tools/velk-app/stop_request.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace velk::tools {
namespace {

// The signal to end with; 0 while nothing asked to stop, kSettled once a stop would come too late.
// Written by the signal handler.
constexpr int kSettled = -1;
std::atomic<int> stopSignal = 0;
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void recordStopSignal(int signal) {
  int none = 0;
  stopSignal.compare_exchange_strong(none, signal);
}

}  // namespace

void catchStopSignals() {
  struct sigaction action {};
  action.sa_handler = recordStopSignal;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    // A signal ignored from the start stays ignored (nohup, a background job's SIGINT).
    struct sigaction inherited {};
    if (::sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
    ::sigaction(signal, &action, nullptr);
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

void watchOutput() {
  std::thread([] {
    for (;;) {
      // Asking for no event still reports an error or a hang-up: a pipe whose readers have all
      // gone, a socket whose peer closed it.
      pollfd output{STDOUT_FILENO, 0, 0};
      const int ready = ::poll(&output, 1, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready > 0 && (output.revents & (POLLERR | POLLHUP)) != 0) noteOutputClosed();
      return;  // closed, or no output to watch (POLLNVAL)
    }
  }).detach();
}

bool stopRequested() { return stopSignal.load() > 0; }

void ignoreLaterStops() {
  int none = 0;
  stopSignal.compare_exchange_strong(none, kSettled);
}

void noteOutputClosed() { recordStopSignal(SIGPIPE); }

bool writeOutput(std::string_view text) {
  // A pipe that polls writable has room for a write of up to PIPE_BUF bytes, which is then
  // taken whole without blocking; so each write is bounded, and a stop is noticed between them.
  constexpr std::size_t kPipeBuffer = 4096;
  while (!text.empty()) {
    if (stopRequested()) return false;
    pollfd output{STDOUT_FILENO, POLLOUT, 0};
    const int ready = ::poll(&output, 1, 100);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    const ssize_t written =
        ::write(STDOUT_FILENO, text.data(), text.size() < kPipeBuffer ? text.size() : kPipeBuffer);
    if (written < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == EPIPE) noteOutputClosed();  // the reader has gone: nothing more to print for
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

void leave(int status, OnStop onStop) {
  std::fflush(stdout);
  if (const int signal = stopSignal.load(); signal > 0 && onStop == OnStop::endBySignal) {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    ::sigaction(signal, &standard, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
  }
  std::_Exit(status);
}

}  // namespace velk::tools

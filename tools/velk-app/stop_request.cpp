#include "tools/velk-app/stop_request.h"

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace velk::tools {
namespace {

// The signal to end with; 0 while nothing asked to stop. Written by the signal handler.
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
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

bool stopRequested() { return stopSignal.load() != 0; }

void noteOutputClosed() { recordStopSignal(SIGPIPE); }

void leave(int status) {
  std::fflush(stdout);
  if (const int signal = stopSignal.load(); signal != 0) {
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

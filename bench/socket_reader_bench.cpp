// How often a reader waiting for input is woken while the peer drains what this side writes:
// the XPC layer's reader (readSome, which waits in poll() for input) against, as the floor, a
// reader blocked in read() itself, which the kernel wakes at every drain of the other direction.
// The figure is the reader's voluntary context switches per chunk written.

#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/foundation/unique_fd.h"
#include "platform/xpc/unix_socket.h"

namespace {

std::string taskFile(pid_t task, const char* name) {
  std::ifstream file("/proc/self/task/" + std::to_string(task) + "/" + name);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

long voluntarySwitches(pid_t task) {
  const std::string status = taskFile(task, "status");
  const std::size_t at = status.find("\nvoluntary_ctxt_switches:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 26));
}

template <bool kWaitsInPoll>
void BM_ReaderWakeupsWhileThePeerDrains(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  const platform::UniqueFd ours(fds[0]), theirs(fds[1]);
  std::atomic<pid_t> task = 0;
  std::thread reader([&] {
    task = ::gettid();
    std::uint8_t buffer[16];
    if constexpr (kWaitsInPoll) {
      (void)platform::xpc::readSome(ours, buffer);
    } else {
      (void)!::read(ours.get(), buffer, sizeof buffer);
    }
  });
  while (task == 0 || taskFile(task, "stat").find(") S ") == std::string::npos) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::thread drainer([&] {
    char drained[4096];
    while (::read(theirs.get(), drained, sizeof drained) > 0) {
    }
  });
  const std::string chunk(300, 'x');
  const long before = voluntarySwitches(task);
  for (auto _ : state) {
    if (::write(ours.get(), chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.counters["wakeups_per_write"] = benchmark::Counter(
      static_cast<double>(voluntarySwitches(task) - before), benchmark::Counter::kAvgIterations);
  (void)!::write(theirs.get(), "a", 1);
  reader.join();
  ::shutdown(ours.get(), SHUT_WR);
  drainer.join();
}

BENCHMARK_TEMPLATE(BM_ReaderWakeupsWhileThePeerDrains, false)->Name("Floor_ReaderBlockedInRead");
BENCHMARK_TEMPLATE(BM_ReaderWakeupsWhileThePeerDrains, true)->Name("ReaderWaitingInPoll");

}  // namespace

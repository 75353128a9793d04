// What it costs to find the process behind a new flow, and how often the process is missed, for
// the two ways a Linux firewall can do it:
//   - socket diagnostics for the socket's cookie, then the eBPF socket-owner map for its process
//     (KernelSocketOwnerResolver, what the kernel flow source uses; after a process's first flow
//     its token is known, and a flow costs the check that the ID still names it);
//   - the usual way: the socket's inode, then a walk of every /proc/PID/fd of the machine for
//     the process holding "socket:[inode]". The inode comes from socket diagnostics here too,
//     which is cheaper than the /proc/net/tcp read such firewalls do, so the walk's figure is a
//     floor for it.
// Each runs with real loopback sockets in a network namespace of its own, owned by a child
// process; the walk covers every process of the machine, as a firewall's would (counter
// "processes"). The short-lived benchmarks fork a process per flow that connects, tells its
// flow and exits after `range(0)` microseconds; "attributed" is the share of flows whose process
// was found. Needs root (the eBPF program and the namespace); skipped otherwise.

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "platform/system/kernel_socket_owner_resolver.h"
#include "platform/system/libproc.h"
#include "platform/system/socket_diag.h"
#include "platform/system/testing/loopback_sockets.h"
#include "platform/system/testing/network_namespace.h"

namespace {

using platform::FlowTuple;
using platform::UniqueFd;

// This thread (the one benchmarks run on) in a network namespace of its own, with the resolver.
struct Scene {
  std::unique_ptr<platform::KernelSocketOwnerResolver> resolver;
  std::unique_ptr<platform::SocketDiag> diag;
  UniqueFd listener;
  std::string whyNot;
};

Scene& scene() {
  static Scene made = [] {
    Scene s;
    if (const auto missing = platform::testing::missingKernelPrivileges()) {
      s.whyNot = *missing;
      return s;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      s.whyNot = "cannot make a network namespace";
      return s;
    }
    if (const auto down = platform::testing::bringLoopbackUp()) {
      s.whyNot = *down;
      return s;
    }
    auto start = platform::KernelSocketOwnerResolver::create();
    if (!start.resolver) {
      s.whyNot = start.whyNot;
      return s;
    }
    s.resolver = std::move(start.resolver);
    s.diag = platform::SocketDiag::open();
    s.listener = platform::testing::boundLoopbackSocket(AF_INET, SOCK_STREAM);
    return s;
  }();
  return made;
}

// A child that connects to the scene's listener, writes its flow to `out` and exits after
// `lifeMicroseconds` (or when the parent closes `releaseWriteEnd`, if given).
pid_t connectingChild(int out, long lifeMicroseconds, int release, int releaseWriteEnd = -1) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (releaseWriteEnd >= 0) ::close(releaseWriteEnd);
  const UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto to = platform::testing::loopbackAddress(AF_INET, platform::testing::localPort(scene().listener.get()));
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in)) != 0) ::_exit(1);
  const FlowTuple flow = platform::testing::flowOf(socket.get(), IPPROTO_TCP);
  (void)!::write(out, &flow, sizeof flow);
  if (release >= 0) {
    char byte;
    (void)!::read(release, &byte, 1);
  } else if (lifeMicroseconds > 0) {
    ::usleep(static_cast<useconds_t>(lifeMicroseconds));
  }
  ::_exit(0);
}

// The walk: the first process with a descriptor on socket `inode`.
std::optional<platform::audit_token_t> walkProc(std::uint64_t inode, std::int64_t& processes) {
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return std::nullopt;
  char link[64];
  while (const dirent* entry = ::readdir(proc.get())) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    ++processes;
    const std::string folder = std::string("/proc/") + entry->d_name + "/fd";
    std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir(folder.c_str()), ::closedir);
    if (!fds) continue;
    while (const dirent* fd = ::readdir(fds.get())) {
      if (fd->d_name[0] == '.') continue;
      const ssize_t n = ::readlinkat(::dirfd(fds.get()), fd->d_name, link, sizeof link - 1);
      if (n <= 0 || std::string_view(link, static_cast<std::size_t>(n)) != wanted) continue;
      return platform::LibProc::system().auditTokenForPid(std::atoi(entry->d_name));
    }
  }
  return std::nullopt;
}

enum class Way { kDiagAndMap, kProcWalk };

std::optional<platform::audit_token_t> attribute(Way way, const FlowTuple& flow, std::int64_t& processes) {
  Scene& s = scene();
  if (way == Way::kDiagAndMap) {
    const auto owner = s.resolver->ownerOf(flow);
    return owner ? owner->process : std::nullopt;
  }
  const auto found = s.diag->find(flow);
  if (found.status != platform::SocketDiagStatus::kFound) return std::nullopt;
  return walkProc(found.record.inode, processes);
}

// A child holding a connected socket for as long as the object lives.
struct LiveFlow {
  LiveFlow() {
    int flowPipe[2];
    int releasePipe[2];
    if (::pipe2(flowPipe, O_CLOEXEC) != 0 || ::pipe2(releasePipe, O_CLOEXEC) != 0) std::abort();
    child = connectingChild(flowPipe[1], 0, releasePipe[0], releasePipe[1]);
    ::close(flowPipe[1]);
    ::close(releasePipe[0]);
    release.reset(releasePipe[1]);
    if (::read(flowPipe[0], &flow, sizeof flow) != static_cast<ssize_t>(sizeof flow)) std::abort();
    ::close(flowPipe[0]);
  }
  ~LiveFlow() {
    release.reset();
    ::waitpid(child, nullptr, 0);
  }
  pid_t child = -1;
  FlowTuple flow;
  UniqueFd release;
};

// Cost per look-up of a flow whose process runs for the whole benchmark.
template <Way kWay>
void BM_AttributeLiveFlow(benchmark::State& state) {
  if (!scene().whyNot.empty()) {
    state.SkipWithError(scene().whyNot.c_str());
    return;
  }
  const LiveFlow live;
  std::int64_t processes = 0;
  std::int64_t found = 0;
  for (auto _ : state) {
    const auto token = attribute(kWay, live.flow, processes);
    found += token && platform::audit_token_to_pid(*token) == live.child;
  }
  state.counters["attributed"] = static_cast<double>(found) / static_cast<double>(state.iterations());
  state.counters["processes"] = static_cast<double>(processes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AttributeLiveFlow<Way::kDiagAndMap>)->Name("BM_AttributeLiveFlow/diag_and_map");
BENCHMARK(BM_AttributeLiveFlow<Way::kProcWalk>)->Name("BM_AttributeLiveFlow/proc_walk");

// Floors, in the same run: what every way pays at least. One socket-diagnostics round trip, and
// the audit token of a known process (read from /proc, as the layer makes every token).
void BM_Floor_SocketDiag(benchmark::State& state) {
  if (!scene().whyNot.empty()) {
    state.SkipWithError(scene().whyNot.c_str());
    return;
  }
  const LiveFlow live;
  for (auto _ : state) benchmark::DoNotOptimize(scene().diag->find(live.flow));
}
BENCHMARK(BM_Floor_SocketDiag);

void BM_Floor_Token(benchmark::State& state) {
  if (!scene().whyNot.empty()) {
    state.SkipWithError(scene().whyNot.c_str());
    return;
  }
  const LiveFlow live;
  for (auto _ : state) benchmark::DoNotOptimize(platform::LibProc::system().auditTokenForPid(live.child));
}
BENCHMARK(BM_Floor_Token);

// A process per flow that exits `range(0)` microseconds after its connect() returned; the look-up
// starts as soon as the flow is known. Time per flow includes the fork.
template <Way kWay>
void BM_AttributeShortLivedProcess(benchmark::State& state) {
  if (!scene().whyNot.empty()) {
    state.SkipWithError(scene().whyNot.c_str());
    return;
  }
  std::int64_t processes = 0;
  std::int64_t found = 0;
  for (auto _ : state) {
    int flowPipe[2];
    if (::pipe2(flowPipe, O_CLOEXEC) != 0) std::abort();
    const pid_t child = connectingChild(flowPipe[1], state.range(0), -1);
    ::close(flowPipe[1]);
    FlowTuple flow;
    if (::read(flowPipe[0], &flow, sizeof flow) == static_cast<ssize_t>(sizeof flow)) {
      const auto token = attribute(kWay, flow, processes);
      found += token && platform::audit_token_to_pid(*token) == child;
    }
    ::close(flowPipe[0]);
    ::waitpid(child, nullptr, 0);
    // Accepted connections pile up otherwise.
    const int accepted = ::accept4(scene().listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted >= 0) ::close(accepted);
  }
  state.counters["attributed"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AttributeShortLivedProcess<Way::kDiagAndMap>)
    ->Name("BM_AttributeShortLivedProcess/diag_and_map")->Arg(0)->Arg(1000)->Iterations(500)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AttributeShortLivedProcess<Way::kProcWalk>)
    ->Name("BM_AttributeShortLivedProcess/proc_walk")->Arg(0)->Arg(1000)->Iterations(500)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

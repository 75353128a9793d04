/*
 * Tests the resolver against real sockets in a fresh network namespace, and its start-time and
 * token-cache rules through a placed owner table. ForkedWorker runs work in a child and waits for
 * the child's ready byte. It then either keeps the child alive until release or reaps it, so tests
 * can check both a live owner and a gone one. Tests that need kernel privileges skip in SetUp when
 * these are missing.
 */
#include "platform/system/kernel_socket_owner_resolver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/testing/loopback_sockets.h"
#include "platform/system/testing/network_namespace.h"

namespace platform {
namespace {

using testing::boundLoopbackSocket;
using testing::flowOf;
using testing::loopbackAddress;

// A forked process that runs `work`, tells the parent it is done, then either waits until the
// parent lets it go (`stay`) or exits at once.
class ForkedWorker {
 public:
  // Each side closes the pipe ends it does not use, so a read sees end of file once the other
  // side's end closes, including when the child dies.
  ForkedWorker(const std::function<void()>& work, bool stay) {
    int ready[2];
    int release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      // work runs in the child, so what it assigns to captured variables exists only there.
      work();
      char done = 1;
      (void)!::write(ready[1], &done, 1);
      // Blocks until the parent closes release_, which keeps the child's pid and sockets alive
      // meanwhile.
      if (stay) (void)!::read(release[0], &done, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_.reset(release[1]);
    char done = 0;
    (void)!::read(ready[0], &done, 1);
    ::close(ready[0]);
    // Reaping here means the pid no longer names a process by the time the constructor returns.
    if (!stay) reap();
  }
  ~ForkedWorker() { reap(); }
  pid_t pid() const { return pid_; }
  void reap() {
    // Closing release_ first lets a staying child finish, so waitpid cannot wait forever; reaped_
    // keeps the destructor from waiting a second time.
    release_.reset();
    if (pid_ > 0 && !reaped_) ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  UniqueFd release_;
};

// TCP connects and UDP sends one byte; either act gives the socket an owner entry.
bool sendOrConnect(int fd, int family, std::uint8_t protocol, std::uint16_t port) {
  const auto to = loopbackAddress(family, port);
  const auto* address = reinterpret_cast<const sockaddr*>(&to);
  if (protocol == IPPROTO_TCP) return ::connect(fd, address, testing::addressLength(family)) == 0;
  return ::sendto(fd, "x", 1, 0, address, testing::addressLength(family)) == 1;
}

class KernelSocketOwnerResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto missing = testing::missingKernelPrivileges()) GTEST_SKIP() << *missing;
  }

  // Runs `body` in a new network namespace with a resolver made there.
  void inNamespace(const std::function<void(KernelSocketOwnerResolver&)>& body) {
    // A failed ASSERT inside the lambda only returns from the lambda, so body never runs without a
    // resolver.
    const auto whyNot = testing::runInNewNetworkNamespace([&] {
      auto start = KernelSocketOwnerResolver::create();
      ASSERT_NE(start.resolver, nullptr) << start.whyNot;
      body(*start.resolver);
    });
    ASSERT_FALSE(whyNot) << *whyNot;
  }
};

TEST_F(KernelSocketOwnerResolverTest, NamesTheProcessThatConnectsOrSends) {
  struct Case {
    const char* what;
    int family;
    std::uint8_t protocol;
    bool madeByParent;  // the parent makes the socket, the child inherits it and uses it
  };
  const Case cases[] = {
      {"TCP over IPv4, made and connected by the child", AF_INET, IPPROTO_TCP, false},
      {"TCP over IPv6, made by the parent, connected by the child", AF_INET6, IPPROTO_TCP, true},
      {"UDP over IPv6, made and sent by the child", AF_INET6, IPPROTO_UDP, false},
      {"UDP over IPv4, made by the parent, sent by the child", AF_INET, IPPROTO_UDP, true},
  };
  inNamespace([&](KernelSocketOwnerResolver& resolver) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const int type = c.protocol == IPPROTO_TCP ? SOCK_STREAM : SOCK_DGRAM;
      const UniqueFd server = boundLoopbackSocket(c.family, type);
      const std::uint16_t port = testing::localPort(server.get());
      // -1 leaves the socket to the child; in the parent-made cases the child inherits this fd
      // across fork.
      UniqueFd socket(c.madeByParent ? ::socket(c.family, type | SOCK_CLOEXEC, 0) : -1);
      int pipeFds[2];
      ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
      const UniqueFd fromChild(pipeFds[0]);
      UniqueFd toParent(pipeFds[1]);
      ForkedWorker child(
          [&] {
            // In the child-made cases the parent's `socket` stays invalid, so the cookie check
            // below runs only for parent-made sockets.
            if (!socket.valid()) socket.reset(::socket(c.family, type | SOCK_CLOEXEC, 0));
            if (!sendOrConnect(socket.get(), c.family, c.protocol, port)) ::_exit(1);
            const FlowTuple flow = flowOf(socket.get(), c.protocol, loopbackAddress(c.family, port));
            (void)!::write(toParent.get(), &flow, sizeof flow);
          },
          /*stay=*/true);
      FlowTuple flow;
      // The child made the connection, so the flow comes over the pipe.
      ASSERT_EQ(::read(fromChild.get(), &flow, sizeof flow), static_cast<ssize_t>(sizeof flow));

      const auto owner = resolver.ownerOf(flow);
      ASSERT_TRUE(owner);
      ASSERT_TRUE(owner->process);
      EXPECT_EQ(audit_token_to_pid(*owner->process), child.pid());
      // Equality with a fresh token for the child shows the cached or built token names that
      // process.
      EXPECT_EQ(owner->process, LibProc::system().auditTokenForPid(child.pid()));
      EXPECT_EQ(owner->uid, ::geteuid());
      if (socket.valid()) {
        EXPECT_EQ(owner->cookie, testing::socketCookie(socket.get()));
      }
    }
  });
}

TEST_F(KernelSocketOwnerResolverTest, NamesTheListenerOfAnInboundConnection) {
  inNamespace([&](KernelSocketOwnerResolver& resolver) {
    for (const int family : {AF_INET, AF_INET6}) {
      int pipeFds[2];
      ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
      const UniqueFd fromChild(pipeFds[0]);
      const UniqueFd toParent(pipeFds[1]);
      UniqueFd listener;
      ForkedWorker child(
          [&] {
            // The listener exists only in the child, so the only process that can hold it is the
            // child.
            listener = boundLoopbackSocket(family, SOCK_STREAM);
            const std::uint16_t port = testing::localPort(listener.get());
            (void)!::write(toParent.get(), &port, sizeof port);
          },
          /*stay=*/true);
      std::uint16_t port = 0;
      ASSERT_EQ(::read(fromChild.get(), &port, sizeof port), static_cast<ssize_t>(sizeof port));
      // The first packet of a connection from a peer at port 40000 to the listener.
      FlowTuple syn;
      syn.family = family;
      syn.protocol = IPPROTO_TCP;
      syn.localPort = port;
      syn.remotePort = 40000;
      // Connecting a UDP socket to port 1 gives this family's loopback address, which is used for
      // both ends.
      const auto loopback = flowOf(boundLoopbackSocket(family, SOCK_DGRAM).get(), IPPROTO_UDP,
                                   loopbackAddress(family, 1));
      syn.localAddress = syn.remoteAddress = loopback.localAddress;

      const auto owner = resolver.ownerOf(syn);
      ASSERT_TRUE(owner);
      ASSERT_TRUE(owner->process);
      EXPECT_EQ(audit_token_to_pid(*owner->process), child.pid());
    }
  });
}

TEST_F(KernelSocketOwnerResolverTest, NamesTheProcessOfAThreadsSocket) {
  inNamespace([&](KernelSocketOwnerResolver& resolver) {
    const UniqueFd server = boundLoopbackSocket(AF_INET, SOCK_STREAM);
    UniqueFd client;
    // A thread, not a process, connects; the owner must still be this process, the thread group.
    std::thread([&] {
      client.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sendOrConnect(client.get(), AF_INET, IPPROTO_TCP, testing::localPort(server.get()));
    }).join();
    const auto owner = resolver.ownerOf(flowOf(client.get(), IPPROTO_TCP));
    ASSERT_TRUE(owner);
    ASSERT_TRUE(owner->process);
    EXPECT_EQ(audit_token_to_pid(*owner->process), ::getpid());
    EXPECT_EQ(owner->inode, testing::socketInode(client.get()));
  });
}

TEST_F(KernelSocketOwnerResolverTest, GivesNoProcessOnceTheOwnerExitedAndNothingForAClosedSocket) {
  inNamespace([&](KernelSocketOwnerResolver& resolver) {
    const UniqueFd server = boundLoopbackSocket(AF_INET, SOCK_STREAM);
    // The parent keeps the socket; the child that connected it has exited and been reaped.
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A temporary worker: the connect runs and the child is reaped before the statement ends.
    ForkedWorker([&] { sendOrConnect(socket.get(), AF_INET, IPPROTO_TCP, testing::localPort(server.get())); },
          /*stay=*/false);
    const FlowTuple flow = flowOf(socket.get(), IPPROTO_TCP);
    const auto owner = resolver.ownerOf(flow);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->cookie, testing::socketCookie(socket.get()));
    // The parent still holds the socket, so it is found, but the recorded owner has exited, so
    // process is empty.
    EXPECT_FALSE(owner->process);

    socket.reset();
    // The flow is taken, then the socket closed, so diagnostics find nothing and ownerOf returns
    // nothing.
    UniqueFd closed = boundLoopbackSocket(AF_INET, SOCK_DGRAM);
    const FlowTuple gone = flowOf(closed.get(), IPPROTO_UDP, loopbackAddress(AF_INET, 1));
    closed.reset();
    EXPECT_FALSE(resolver.ownerOf(gone));

    const auto counts = resolver.counts();
    // Two lookups: one found a socket but no process, and one found no socket.
    EXPECT_EQ(counts.lookups, 2U);
    EXPECT_EQ(counts.noProcess, 1U);
    EXPECT_EQ(counts.noSocket, 1U);
  });
}

// The start-time check, on a live process whose start is known: an ID recorded before the
// process that now holds it started is someone else's.
TEST(TokenOfProcessStartedByTest, TakesOnlyAProcessThatStartedByTheEvent) {
  ForkedWorker child([] {}, /*stay=*/true);
  const std::string path = "/proc/" + std::to_string(child.pid());
  const UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto started = processStartBootTimeNs(folder.get());
  ASSERT_TRUE(started);
  // One clock tick of 10 ms in nanoseconds.
  constexpr std::uint64_t kTick = 10'000'000;
  struct Case {
    const char* what;
    std::uint64_t stamp;
    bool token;
  };
  const Case cases[] = {
      {"event in the tick the process started", *started, true},
      {"event a tick later", *started + kTick, true},
      {"event before the process started: an earlier holder of the ID", *started - 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto token = tokenOfProcessStartedBy(LibProc::system(), child.pid(), c.stamp);
    EXPECT_EQ(token.has_value(), c.token);
    if (token) {
      EXPECT_EQ(token, LibProc::system().auditTokenForPid(child.pid()));
    }
  }
  child.reap();
  // After reaping, the pid names no process, so even a stamp after its start yields nothing.
  EXPECT_FALSE(tokenOfProcessStartedBy(LibProc::system(), child.pid(), *started + kTick));
}

// A table that names whatever process the test places.
class PlacedTable final : public SocketOwnerTable {
 public:
  // Ignores the cookie and returns whatever `entry` holds at call time, so the test can change the
  // owner between lookups.
  std::optional<SocketOwnerEntry> ownerOfSocket(std::uint64_t) const override { return entry; }
  std::optional<SocketOwnerEntry> entry;
};

// A process with many flows has its token made once; every later flow still gets the start-time
// check and the check that the ID names the same process.
TEST(KernelSocketOwnerResolverKnownProcessesTest, ReusesATokenOnlyForTheSameProcessAndAnEventAfterItsStart) {
  ForkedWorker child([] {}, /*stay=*/true);
  const std::string path = "/proc/" + std::to_string(child.pid());
  const UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto started = processStartBootTimeNs(folder.get());
  ASSERT_TRUE(started);
  auto table = std::make_unique<PlacedTable>();
  PlacedTable* const placed = table.get();
  // Real diagnostics find the flow below; only the owner table is placed.
  KernelSocketOwnerResolver resolver(SocketDiag::open(), std::move(table));
  const UniqueFd socket = boundLoopbackSocket(AF_INET, SOCK_DGRAM);
  const FlowTuple flow = flowOf(socket.get(), IPPROTO_UDP, loopbackAddress(AF_INET, 1));
  const auto expected = LibProc::system().auditTokenForPid(child.pid());
  ASSERT_TRUE(expected);
  constexpr std::uint64_t kTick = 10'000'000;
  struct Step {
    const char* what;
    std::uint64_t stamp;
    bool token;
  };
  // The third step hits the cached token yet fails on start time. The fourth shows the entry
  // survived that failure.
  const Step steps[] = {
      {"first flow: the token is made", *started + kTick, true},
      {"second flow: the token known", *started + 2 * kTick, true},
      {"an event before the process started, though its token is known", *started - 1, false},
      {"a later event again", *started + 3 * kTick, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    placed->entry = SocketOwnerEntry{child.pid(), step.stamp};
    const auto owner = resolver.ownerOf(flow);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->process.has_value(), step.token);
    if (owner->process) {
      EXPECT_EQ(owner->process, expected);
    }
  }
  child.reap();
  // After reaping, the cached token is no longer current, so tokenFor rebuilds it and finds no
  // process.
  placed->entry = SocketOwnerEntry{child.pid(), *started + 4 * kTick};
  const auto gone = resolver.ownerOf(flow);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->process) << "the token of a process that has gone";
}

}  // namespace
}  // namespace platform

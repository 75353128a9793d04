/*
 * Runs the counter on real loopback sockets inside a fresh network namespace and checks its counts
 * byte for byte. The TCP test follows each connection as two flows, the client's outbound one and
 * the server's inbound one started with the listener's cookie, reads counts mid-way, then ends the
 * connection with a FIN or a reset and waits for the final counts. The UDP test counts datagrams
 * both ways and checks that releasing a socket ends only its own flow.
 */
#include "platform/system/kernel_flow_byte_counter.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "platform/system/testing/loopback_sockets.h"
#include "platform/system/testing/network_namespace.h"

namespace platform {
namespace {

using testing::boundLoopbackSocket;
using testing::flowOf;
using testing::loopbackAddress;
using testing::socketCookie;

// Loops over partial sends in chunks of up to 64 KiB; MSG_NOSIGNAL turns a closed peer into a
// failed assertion instead of a SIGPIPE.
void writeAll(int fd, std::size_t size, char fill) {
  const std::vector<char> chunk(65536, fill);
  while (size > 0) {
    const ssize_t n = ::send(fd, chunk.data(), std::min(size, chunk.size()), MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << std::strerror(errno);
    size -= static_cast<std::size_t>(n);
  }
}

// A return of 0, the peer closing early, fails the assertion just as an error does.
void readExactly(int fd, std::size_t size) {
  std::vector<char> chunk(65536);
  while (size > 0) {
    const ssize_t n = ::recv(fd, chunk.data(), std::min(size, chunk.size()), 0);
    ASSERT_GT(n, 0) << std::strerror(errno);
    size -= static_cast<std::size_t>(n);
  }
}

class KernelFlowByteCounterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loading and attaching the eBPF programs needs kernel privileges, so without them the tests
    // are skipped, not failed.
    if (const auto missing = testing::missingKernelPrivileges()) GTEST_SKIP() << *missing;
  }

  void inNamespace(const std::function<void(KernelFlowByteCounter&)>& body) {
    // The counter is made inside the new namespace, so it watches that namespace and sees only the
    // test's own sockets; an answer from the runner tells why it could not run.
    const auto whyNot = testing::runInNewNetworkNamespace([&] {
      auto start = KernelFlowByteCounter::create();
      ASSERT_NE(start.counter, nullptr) << start.whyNot;
      body(*start.counter);
    });
    ASSERT_FALSE(whyNot) << *whyNot;
  }

  // The final counts of the flows `ids`, as the kernel gives them once each has ended; the loop
  // only waits for the kernel's announcement (a work item), bounded so that a fault fails. A
  // flow whose socket vanished before its announcement came is asked again.
  static std::map<std::uint64_t, FlowByteCounts> finalCounts(KernelFlowByteCounter& counter,
                                                             const std::vector<std::uint64_t>& ids) {
    std::map<std::uint64_t, FlowByteCounts> ended;
    // At most 2000 rounds of 5 ms, about 10 s. Announcements are read first; a flow still missing
    // is asked through countsOf, which can report the end itself, as for a reset socket its
    // program still holds.
    for (int round = 0; round < 2000 && ended.size() < ids.size(); ++round) {
      for (const auto& [id, counts] : counter.takeEnded()) ended.emplace(id, counts);
      for (const auto id : ids) {
        if (ended.contains(id)) continue;
        const auto counts = counter.countsOf(id);
        if (counts && counts->ended) ended.emplace(id, *counts);
      }
      if (ended.size() < ids.size()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ended;
  }
};

TEST_F(KernelFlowByteCounterTest, CountsTheDataOfATcpConnectionExactlyBothWays) {
  constexpr std::size_t kMiB = 1 << 20;
  struct Case {
    const char* what;
    int family;
    std::size_t clientSends;
    std::size_t serverSends;
    bool clientResets;
  };
  // In the first case half = 1 / 2 = 0, so the mid-way check is skipped; the third ends with a
  // reset while the server still holds its socket.
  const Case cases[] = {
      {"1 byte each way, IPv4, closed", AF_INET, 1, 1, false},
      {"1 MiB each way, IPv6, closed", AF_INET6, kMiB, kMiB, false},
      {"1000 bytes up, 1 MiB down, IPv4, reset by the client", AF_INET, 1000, kMiB, true},
  };
  inNamespace([&](KernelFlowByteCounter& counter) {
    std::uint64_t id = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const UniqueFd listener = boundLoopbackSocket(c.family, SOCK_STREAM);
      const auto server = loopbackAddress(c.family, testing::localPort(listener.get()));
      // The client's port is known before it connects, as the flow's first packet shows it.
      UniqueFd client(::socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const auto any = loopbackAddress(c.family, 0);
      // Port 0 lets the kernel pick the client's port at bind, so flowOf can read the whole tuple
      // before connect.
      ASSERT_EQ(::bind(client.get(), reinterpret_cast<const sockaddr*>(&any), testing::addressLength(c.family)), 0);
      const FlowTuple outbound = flowOf(client.get(), IPPROTO_TCP, server);
      FlowTuple inbound = outbound;
      // The inbound flow is the same connection seen from the server, so its ends are swapped.
      std::swap(inbound.localAddress, inbound.remoteAddress);
      std::swap(inbound.localPort, inbound.remotePort);
      const std::uint64_t out = ++id;
      const std::uint64_t in = ++id;
      counter.startCounting(out, outbound, socketCookie(client.get()));
      // The first packet of an inbound connection belongs to the listener, so that cookie starts
      // the flow; its own socket is learned later from the accepted one.
      counter.startCounting(in, inbound, socketCookie(listener.get()));

      ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&server), testing::addressLength(c.family)), 0);
      UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      ASSERT_TRUE(accepted.valid());

      // Half of the client's data first: while data still flows, the counts are those so far.
      const std::size_t half = c.clientSends / 2;
      writeAll(client.get(), half, 'c');
      readExactly(accepted.get(), half);
      if (half > 0) {
        // In the third case half is 500: the client has sent 500 and received nothing, and the
        // server has received those 500.
        EXPECT_EQ(counter.countsOf(out), (FlowByteCounts{half, 0, false}));
        EXPECT_EQ(counter.countsOf(in), (FlowByteCounts{0, half, false}));
      }

      // The server writes and reads on its own thread so that 1 MiB each way cannot leave both
      // sides blocked on full buffers.
      std::thread serverSide([&] {
        writeAll(accepted.get(), c.serverSends, 's');
        readExactly(accepted.get(), c.clientSends - half);
      });
      writeAll(client.get(), c.clientSends - half, 'c');
      readExactly(client.get(), c.serverSends);
      serverSide.join();

      if (c.clientResets) {
        // The client acknowledges what it read in its own time (delayed ACKs), and a reset
        // acknowledges nothing: the server counts as sent what was acknowledged when the reset
        // came, so the reset waits for every acknowledgement to have arrived.
        int unacknowledged = 1;
        for (int i = 0; i < 60'000 && unacknowledged != 0; ++i) {
          ASSERT_EQ(::ioctl(accepted.get(), SIOCOUTQ, &unacknowledged), 0);
          if (unacknowledged != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const linger abort{1, 0};
        // A zero linger time makes close send a reset instead of a FIN.
        ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
        client.reset();
        // The server's program still holds its socket, which the reset closed.
      } else {
        client.reset();
        char byte;
        // A return of 0 shows the client's FIN arrived, so the expected received counts must leave
        // out the one the FIN takes.
        ASSERT_EQ(::recv(accepted.get(), &byte, 1, 0), 0);  // the client's FIN
        accepted.reset();
      }
      const auto ended = finalCounts(counter, {out, in});
      ASSERT_EQ(ended.size(), 2U);
      // Only data is counted: sent and received exclude the SYN and FIN.
      EXPECT_EQ(ended.at(out), (FlowByteCounts{c.clientSends, c.serverSends, true}));
      EXPECT_EQ(ended.at(in), (FlowByteCounts{c.serverSends, c.clientSends, true}));
      // Forgets both flows before the next case, whose ids go on at 3 and 4.
      counter.stopCounting(out);
      counter.stopCounting(in);
    }
  });
}

TEST_F(KernelFlowByteCounterTest, CountsTheDataOfEachUdpFlowAndSeesItsSocketReleased) {
  inNamespace([&](KernelFlowByteCounter& counter) {
    std::uint64_t id = 0;
    for (const int family : {AF_INET6, AF_INET}) {
      SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
      const UniqueFd server = boundLoopbackSocket(family, SOCK_DGRAM);
      UniqueFd client = boundLoopbackSocket(family, SOCK_DGRAM);
      const UniqueFd other = boundLoopbackSocket(family, SOCK_DGRAM);
      const auto serverAddress = loopbackAddress(family, testing::localPort(server.get()));
      const auto clientAddress = loopbackAddress(family, testing::localPort(client.get()));
      const std::uint64_t out = ++id;
      const std::uint64_t in = ++id;
      counter.startCounting(out, flowOf(client.get(), IPPROTO_UDP, serverAddress), socketCookie(client.get()));
      counter.startCounting(in, flowOf(server.get(), IPPROTO_UDP, clientAddress), socketCookie(server.get()));

      const auto length = testing::addressLength(family);
      char datagram[100] = {};
      for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(::sendto(client.get(), datagram, 100, 0, reinterpret_cast<const sockaddr*>(&serverAddress), length), 100);
        ASSERT_EQ(::recv(server.get(), datagram, sizeof datagram, 0), 100);
      }
      for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(::sendto(server.get(), datagram, 50, 0, reinterpret_cast<const sockaddr*>(&clientAddress), length), 50);
        ASSERT_EQ(::recv(client.get(), datagram, sizeof datagram, 0), 50);
      }
      // Another peer of the same socket is another flow, not counted in this one.
      ASSERT_EQ(::sendto(other.get(), datagram, 7, 0, reinterpret_cast<const sockaddr*>(&serverAddress), length), 7);
      ASSERT_EQ(::recv(server.get(), datagram, sizeof datagram, 0), 7);

      // The client sent 3 × 100 = 300 bytes of payload and received 2 × 50 = 100; headers are not
      // counted, nor the 7 bytes the other peer sent the server.
      EXPECT_EQ(counter.countsOf(out), (FlowByteCounts{300, 100, false}));
      EXPECT_EQ(counter.countsOf(in), (FlowByteCounts{100, 300, false}));
      client.reset();
      // Closing the client releases its socket and ends only the outbound flow; the server's
      // socket stays open.
      EXPECT_EQ(counter.countsOf(out), (FlowByteCounts{300, 100, true}));
      EXPECT_EQ(counter.countsOf(in), (FlowByteCounts{100, 300, false}));
      counter.stopCounting(out);
      counter.stopCounting(in);
      // stopCounting erased the flow, so countsOf knows it no more.
      EXPECT_FALSE(counter.countsOf(out));
    }
  });
}

}  // namespace
}  // namespace platform

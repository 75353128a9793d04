/*
 * Tests the parser from hand-built bytes and the real queue in a network namespace. Small helpers
 * assemble netlink datagrams byte by byte, including broken ones, and the first test checks which
 * packet ids and error counts parseQueueDatagram takes from each. The second test opens a queue
 * with the smallest receive buffer, sends 200 UDP flows without answering, then accepts every
 * packet it receives. It checks that all 201 datagrams reach the server and that missedPackets saw
 * gaps, and it skips when privileges, the rule tool or the namespace are missing.
 */
#include "platform/system/netfilter_queue.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/system/kernel_flow_rules.h"
#include "platform/system/testing/loopback_sockets.h"
#include "platform/system/testing/network_namespace.h"

namespace platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A nonzero claimedLength replaces the true nla_len, so an attribute can claim more bytes than it
// has; padding aligns the whole buffer to 4 bytes.
void appendAttribute(Bytes& message, std::uint16_t type, const Bytes& value,
                     std::uint16_t claimedLength = 0) {
  nlattr header{};
  header.nla_len = claimedLength != 0 ? claimedLength : static_cast<std::uint16_t>(NLA_HDRLEN + value.size());
  header.nla_type = type;
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&header);
  message.insert(message.end(), raw, raw + sizeof header);
  message.insert(message.end(), value.begin(), value.end());
  message.resize(NLA_ALIGN(message.size()), 0);
}

// The 4 bytes of value in network order, as queue attributes carry integers.
Bytes be32(std::uint32_t value) {
  const std::uint32_t network = htonl(value);
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&network);
  return Bytes(raw, raw + 4);
}

// One netlink message of `type` for queue `queue` with `attributes` (already encoded).
Bytes message(std::uint16_t type, std::uint16_t queue, const Bytes& attributes) {
  // Header and nfgenmsg start zeroed; the nlmsghdr is written last, once the total length with
  // attributes is known. Family and version stay zero, which the parser does not check.
  Bytes bytes(NLMSG_HDRLEN + sizeof(nfgenmsg), 0);
  nfgenmsg generic{};
  generic.res_id = htons(queue);
  std::memcpy(&bytes[NLMSG_HDRLEN], &generic, sizeof generic);
  bytes.insert(bytes.end(), attributes.begin(), attributes.end());
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(bytes.size());
  header.nlmsg_type = type;
  std::memcpy(bytes.data(), &header, sizeof header);
  return bytes;
}

Bytes packetMessage(std::uint16_t queue, std::uint32_t id, std::uint8_t hook, const Bytes& payload,
                    std::uint32_t mark = 0) {
  Bytes attributes;
  Bytes header = be32(id);
  // After the id come hw_protocol 0x0800 and the hook, making the 7 bytes of nfqnl_msg_packet_hdr.
  header.insert(header.end(), {0x08, 0x00, hook});
  appendAttribute(attributes, NFQA_PACKET_HDR, header);
  // A zero mark is not encoded, so the parsed mark stays at its default 0.
  if (mark != 0) appendAttribute(attributes, NFQA_MARK, be32(mark));
  appendAttribute(attributes, NFQA_PAYLOAD, payload);
  return message((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET, queue, attributes);
}

// a is taken by value, so temporaries can be passed and a new buffer comes back.
Bytes joined(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(NetfilterQueueTest, ReadsThePacketsOfItsQueueAndSkipsTheRest) {
  const Bytes payload = {0x45, 0, 0, 20};
  Bytes cutPayload = packetMessage(7, 3, NF_INET_LOCAL_OUT, payload);
  // Cutting 6 bytes reaches into the payload attribute, so nlmsg_len exceeds the datagram and the
  // whole message is dropped.
  cutPayload.resize(cutPayload.size() - 6);  // the message claims more than the datagram holds
  // An NLMSG_ERROR whose code, -ENOENT, is nonzero, so it counts as one error; a zero code would
  // be an acknowledgement.
  Bytes error(NLMSG_HDRLEN + 4, 0);
  nlmsghdr errorHeader{};
  errorHeader.nlmsg_len = static_cast<std::uint32_t>(error.size());
  errorHeader.nlmsg_type = NLMSG_ERROR;
  std::memcpy(error.data(), &errorHeader, sizeof errorHeader);
  const std::int32_t refused = -ENOENT;
  std::memcpy(&error[NLMSG_HDRLEN], &refused, sizeof refused);
  Bytes noHeader;
  appendAttribute(noHeader, NFQA_PAYLOAD, payload);
  Bytes overlong;  // an attribute that claims to run past its message
  // nla_len 200 runs far past the message, so readPacket stops before reading the header and the
  // packet is dropped.
  appendAttribute(overlong, NFQA_PACKET_HDR, joined(be32(9), {0x08, 0x00, 1}), 200);

  struct Case {
    const char* what;
    Bytes datagram;
    std::vector<std::uint32_t> ids;
    int errors = 0;
  };
  // A lone byte is shorter than a netlink header, so nothing is read and nothing is counted.
  const std::vector<Case> cases = {
      {"two packets", joined(packetMessage(7, 1, NF_INET_LOCAL_OUT, payload, 0x42),
                             packetMessage(7, 2, NF_INET_LOCAL_IN, {})),
       {1, 2}},
      {"another queue's packet", packetMessage(8, 1, NF_INET_LOCAL_OUT, payload), {}},
      {"a message cut short", cutPayload, {}},
      {"a packet without its header", message((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET, 7, noHeader), {}},
      {"an attribute longer than its message",
       message((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET, 7, overlong), {}},
      {"an error, then a packet", joined(error, packetMessage(7, 5, NF_INET_LOCAL_OUT, payload)), {5}, 1},
      {"a lone byte", {0x01}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QueueDatagram parsed = parseQueueDatagram(c.datagram, 7);
    std::vector<std::uint32_t> ids;
    for (const QueuedPacket& packet : parsed.packets) ids.push_back(packet.id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(parsed.errors, c.errors);
  }
  // Re-parses the first case to check hook, mark and payload; the payload span points into
  // cases[0].datagram, still alive here.
  const QueueDatagram two = parseQueueDatagram(cases[0].datagram, 7);
  ASSERT_EQ(two.packets.size(), 2u);
  EXPECT_EQ(two.packets[0].hook, NF_INET_LOCAL_OUT);
  EXPECT_EQ(two.packets[0].mark, 0x42u);
  EXPECT_EQ(Bytes(two.packets[0].payload.begin(), two.packets[0].payload.end()), payload);
  EXPECT_EQ(two.packets[1].hook, NF_INET_LOCAL_IN);
  EXPECT_TRUE(two.packets[1].payload.empty());
}

// What fail-open promises: packets the queue cannot hold pass at once, none is lost, and the
// reader counts them from the gaps they leave in the packet IDs.
TEST(NetfilterQueueTest, AFullQueueLetsFlowsPassAndTheReaderCountsThem) {
  if (const auto missing = testing::missingKernelPrivileges()) GTEST_SKIP() << *missing;
  if (::access("/usr/sbin/iptables-nft-restore", X_OK) != 0) {
    GTEST_SKIP() << "iptables-nft-restore is not installed (scripts/setup.sh installs iptables)";
  }
  // Runs in a fresh network namespace so the rules and queue touch only its loopback; a returned
  // failure is reported as a skip.
  const auto failure = testing::runInNewNetworkNamespace([] {
    const KernelFlowRuleSet rules = kernelFlowRuleSet("com.velk.queue-test");
    NetfilterQueue::Options options;
    options.queueNumber = rules.queueNumber;
    // The kernel raises a 1-byte request to its minimum, so the socket fills after a few packets
    // and later ones pass by fail-open.
    options.receiveBufferBytes = 1;  // the kernel's smallest: room for a few packets
    auto opened = NetfilterQueue::open(options);
    ASSERT_TRUE(opened) << std::strerror(opened.error);
    NetfilterQueue& queue = **opened.value;
    KernelFlowRules kernel(rules);
    ASSERT_EQ(kernel.install(), std::nullopt);

    const UniqueFd server = testing::boundLoopbackSocket(AF_INET, SOCK_DGRAM);
    const sockaddr_storage to = testing::loopbackAddress(AF_INET, testing::localPort(server.get()));
    constexpr int kFlows = 200;
    // No verdicts are given yet, so held packets stay queued while later ones find the socket full
    // and reach the server directly.
    for (int i = 0; i < kFlows; ++i) {  // each from a socket of its own: a new flow
      const UniqueFd client(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      const char byte = 'x';
      ASSERT_EQ(::sendto(client.get(), &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to),
                         testing::addressLength(AF_INET)),
                1);
    }
    int received = 0;
    const auto drainServer = [&] {
      char byte;
      while (::recv(server.get(), &byte, 1, MSG_DONTWAIT) == 1) ++received;
    };
    drainServer();
    EXPECT_GT(received, 0) << "nothing passed while the queue was full";
    // Answer what the queue holds; one flow more shows the gap the passed ones left.
    std::atomic<bool> done{false};
    // receive() blocks with no timeout; a wake every 50 ms lets the loop recheck the deadline and
    // the count when no packet comes.
    std::thread waker([&] {
      while (!done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        queue.wake();
      }
    });
    {
      // This extra flow gets an id after the passed ones, so countGap sees the gap they left.
      const UniqueFd client(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      const char byte = 'y';
      ::sendto(client.get(), &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to),
               testing::addressLength(AF_INET));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Each round accepts every received packet in one send; accepted datagrams then reach the
    // server. The loop ends when all 201 have arrived or after 30 seconds.
    while (received < kFlows + 1 && std::chrono::steady_clock::now() < deadline) {
      std::vector<std::uint8_t> verdicts;
      for (const QueuedPacket& packet : queue.receive()) {
        appendQueueVerdict(verdicts, rules.queueNumber, packet.id, QueueVerdict::kAccept,
                           std::nullopt);
      }
      ASSERT_TRUE(queue.send(verdicts));
      drainServer();
    }
    done = true;
    waker.join();
    // Each datagram arrives either by passing the full queue or by an accept verdict, so any
    // shortfall means one was dropped.
    EXPECT_EQ(received, kFlows + 1) << "a datagram was lost";
    EXPECT_GT(queue.missedPackets(), 0u);
    kernel.remove();
  });
  if (failure) GTEST_SKIP() << *failure;
}

}  // namespace
}  // namespace platform

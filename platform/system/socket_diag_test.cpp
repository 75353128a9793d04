/*
 * Tests the socket diagnostics code in two ways: parsing replies built byte by byte, and live
 * look-ups of loopback sockets through SocketDiag. ReplyBuilder appends netlink messages, each
 * header followed by its payload padded to NLMSG_SPACE. Its record() writes an AF_INET
 * inet_diag_msg with state 1 and uid 1000, plus an optional INET_DIAG_INFO attribute, and error()
 * writes an nlmsgerr. tcpInfoBytes makes a tcp_info of any size, as an older or a newer kernel
 * would send it. The table tests feed these bytes, whole or spoiled, to the parsers, while the
 * live tests compare find() results with the cookies and inodes of real sockets.
 */
#include "platform/system/socket_diag.h"

#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/system/testing/loopback_sockets.h"

namespace platform {
namespace {

using testing::boundLoopbackSocket;
using testing::flowOf;
using testing::loopbackAddress;
using testing::socketCookie;
using testing::socketInode;

// Netlink messages as the kernel writes them.
class ReplyBuilder {
 public:
  // Appends one SOCK_DIAG_BY_FAMILY message whose cookie is split into low and high words, as the
  // kernel writes it; an empty tcpInfo adds no attribute.
  ReplyBuilder& record(std::uint32_t sequence, std::uint64_t cookie, std::uint32_t inode,
                       const std::vector<std::uint8_t>& tcpInfo = {}) {
    inet_diag_msg message{};
    message.idiag_family = AF_INET;
    message.idiag_state = 1;
    message.idiag_uid = 1000;
    message.idiag_inode = inode;
    message.id.idiag_cookie[0] = static_cast<std::uint32_t>(cookie);
    message.id.idiag_cookie[1] = static_cast<std::uint32_t>(cookie >> 32);
    std::vector<std::uint8_t> payload(sizeof message);
    std::memcpy(payload.data(), &message, sizeof message);
    if (!tcpInfo.empty()) {
      // rta_len counts the header and the data but not the padding: 10 data bytes give rta_len 14
      // and RTA_SPACE 16.
      rtattr attribute{static_cast<unsigned short>(RTA_LENGTH(tcpInfo.size())), INET_DIAG_INFO};
      const auto at = payload.size();
      payload.resize(at + RTA_SPACE(tcpInfo.size()));
      std::memcpy(payload.data() + at, &attribute, sizeof attribute);
      std::memcpy(payload.data() + at + RTA_LENGTH(0), tcpInfo.data(), tcpInfo.size());
    }
    return message_(SOCK_DIAG_BY_FAMILY, sequence, payload);
  }
  ReplyBuilder& error(std::uint32_t sequence, int error) {
    nlmsgerr body{};
    // Stored negated, as the kernel writes error codes.
    body.error = -error;
    std::vector<std::uint8_t> payload(sizeof body);
    std::memcpy(payload.data(), &body, sizeof body);
    return message_(NLMSG_ERROR, sequence, payload);
  }
  std::vector<std::uint8_t> bytes() const { return bytes_; }

 private:
  ReplyBuilder& message_(std::uint16_t type, std::uint32_t sequence,
                         const std::vector<std::uint8_t>& payload) {
    nlmsghdr header{};
    // nlmsg_len leaves out the trailing padding, while NLMSG_SPACE below includes it, so the next
    // header starts aligned.
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(payload.size()));
    header.nlmsg_type = type;
    header.nlmsg_seq = sequence;
    const auto at = bytes_.size();
    // resize zero-fills, so the padding bytes are zero.
    bytes_.resize(at + NLMSG_SPACE(payload.size()));
    std::memcpy(bytes_.data() + at, &header, sizeof header);
    std::memcpy(bytes_.data() + at + NLMSG_HDRLEN, payload.data(), payload.size());
    return *this;
  }
  std::vector<std::uint8_t> bytes_;
};

// A size below sizeof(tcp_info) keeps only the leading bytes; a larger size leaves the extra bytes
// zero.
std::vector<std::uint8_t> tcpInfoBytes(std::size_t size, std::uint64_t acked, std::uint64_t received,
                                       std::uint64_t sent, std::uint64_t retransmitted = 0) {
  tcp_info info{};
  info.tcpi_bytes_acked = acked;
  info.tcpi_bytes_received = received;
  info.tcpi_bytes_sent = sent;
  info.tcpi_bytes_retrans = retransmitted;
  std::vector<std::uint8_t> bytes(size);
  std::memcpy(bytes.data(), &info, std::min(size, sizeof info));
  return bytes;
}

TEST(SocketDiagReplyTest, ReadsTheAnswerToItsRequest) {
  constexpr std::uint64_t kCookie = 0x1234'5678'9ABC'DEF0;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> reply;
    SocketDiagStatus status;
  };
  // Every case is read as the answer to request 7, so the messages numbered 6 and 8 belong to
  // other requests and must be skipped.
  const std::vector<Case> cases = {
      {"a record", ReplyBuilder().record(7, kCookie, 42).bytes(), SocketDiagStatus::kFound},
      {"a late reply to an earlier request before ours",
       ReplyBuilder().error(6, ENOENT).record(7, kCookie, 42).bytes(), SocketDiagStatus::kFound},
      {"no such socket", ReplyBuilder().error(7, ENOENT).bytes(), SocketDiagStatus::kNoSocket},
      {"a refusal", ReplyBuilder().error(7, EPERM).bytes(), SocketDiagStatus::kFailed},
      {"only another request's answer", ReplyBuilder().record(8, kCookie, 42).bytes(),
       SocketDiagStatus::kMalformed},
      {"nothing", {}, SocketDiagStatus::kMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto answer = parseSocketDiagReply(c.reply, 7);
    EXPECT_EQ(answer.status, c.status);
    if (c.status == SocketDiagStatus::kFound) {
      EXPECT_EQ(answer.record.cookie, kCookie);
      EXPECT_EQ(answer.record.inode, 42U);
      EXPECT_EQ(answer.record.uid, 1000U);
      // record() was given no tcp_info, so no counts may appear.
      EXPECT_FALSE(answer.record.tcp);
    }
    if (c.status == SocketDiagStatus::kFailed) {
      EXPECT_EQ(answer.error, EPERM);
    }
  }
}

TEST(SocketDiagReplyTest, TakesTcpCountsOnlyWhenTheKernelSentThemWhole) {
  // The same bound as tcpCounts uses: the end of tcpi_bytes_retrans.
  const std::size_t whole = offsetof(tcp_info, tcpi_bytes_retrans) + sizeof(std::uint64_t);
  // An older kernel's shorter tcp_info lacks them; a newer kernel's longer one still has them.
  for (const std::size_t size : {whole - 1, whole, sizeof(tcp_info) + 64}) {
    SCOPED_TRACE(size);
    const auto reply = ReplyBuilder().record(1, 5, 6, tcpInfoBytes(size, 100, 200, 300, 40)).bytes();
    const auto answer = parseSocketDiagReply(reply, 1);
    ASSERT_EQ(answer.status, SocketDiagStatus::kFound);
    // whole - 1 cuts off the last byte of tcpi_bytes_retrans, so no counts; whole and anything
    // longer give all four.
    ASSERT_EQ(answer.record.tcp.has_value(), size >= whole);
    if (answer.record.tcp) {
      EXPECT_EQ(answer.record.tcp->bytesAcked, 100U);
      EXPECT_EQ(answer.record.tcp->bytesReceived, 200U);
      EXPECT_EQ(answer.record.tcp->bytesSent, 300U);
      EXPECT_EQ(answer.record.tcp->bytesRetransmitted, 40U);
    }
  }
}

// Each case spoils one length in an otherwise good reply, and each spoiled reply must read as
// kMalformed rather than read out of bounds.
TEST(SocketDiagReplyTest, RefusesLengthsPastTheEnd) {
  const auto good = ReplyBuilder().record(1, 5, 6, tcpInfoBytes(sizeof(tcp_info), 1, 2, 3)).bytes();
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
  };
  const std::vector<Case> cases = {
      {"cut inside the record", [](auto& b) { b.resize(NLMSG_HDRLEN + 10); }},
      {"message longer than the reply",
       [](auto& b) { reinterpret_cast<nlmsghdr*>(b.data())->nlmsg_len += 8; }},
      {"attribute longer than its message",
       [](auto& b) {
         // The attribute begins right after the aligned inet_diag_msg inside the first message.
         auto* attribute = reinterpret_cast<rtattr*>(b.data() + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(inet_diag_msg)));
         // 0xFFFF is far longer than the bytes left in the payload.
         attribute->rta_len = 0xFFFF;
       }},
      {"attribute shorter than its header",
       [](auto& b) {
         auto* attribute = reinterpret_cast<rtattr*>(b.data() + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(inet_diag_msg)));
         // 2 is less than the 4-byte rtattr header.
         attribute->rta_len = 2;
       }},
      {"message shorter than its header", [](auto& b) { reinterpret_cast<nlmsghdr*>(b.data())->nlmsg_len = 4; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = good;
    c.spoil(reply);
    EXPECT_EQ(parseSocketDiagReply(reply, 1).status, SocketDiagStatus::kMalformed);
  }
}

TEST(SocketDiagBroadcastTest, ReadsEveryAnnouncedSocketUpToTheLimitAndStopsAtAMalformedOne) {
  // Sequence 0 throughout, because the broadcast parser ignores sequence numbers.
  auto bytes = ReplyBuilder().record(0, 1, 10).record(0, 2, 20).record(0, 3, 30).bytes();
  const auto all = parseSocketDiagBroadcast(bytes, IPPROTO_TCP, 100);
  ASSERT_EQ(all.size(), 3U);
  EXPECT_EQ(all[2].cookie, 3U);
  EXPECT_EQ(all[2].flow.protocol, IPPROTO_TCP);
  // A limit of 2 stops the walk after the second record.
  EXPECT_EQ(parseSocketDiagBroadcast(bytes, IPPROTO_TCP, 2).size(), 2U);
  // Dropping 8 bytes leaves the third message's nlmsg_len past the end, so the walk stops there
  // with the first two records kept.
  bytes.resize(bytes.size() - 8);  // the third cut short
  EXPECT_EQ(parseSocketDiagBroadcast(bytes, IPPROTO_TCP, 100).size(), 2U);
}

// The kernel's own look-up, on loopback sockets of this network namespace (no privilege needed).
TEST(SocketDiagTest, FindsTheSocketOfAFlowByItsAddresses) {
  auto diag = SocketDiag::open();
  ASSERT_NE(diag, nullptr);
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    const UniqueFd listener = boundLoopbackSocket(family, SOCK_STREAM);
    const UniqueFd client(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto server = loopbackAddress(family, testing::localPort(listener.get()));
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&server), testing::addressLength(family)), 0);

    // The client's flow, seen from its own end, with TCP counts requested; a connected TCP socket
    // has them.
    const auto outbound = diag->find(flowOf(client.get(), IPPROTO_TCP), true);
    ASSERT_EQ(outbound.status, SocketDiagStatus::kFound);
    EXPECT_EQ(outbound.record.cookie, socketCookie(client.get()));
    EXPECT_EQ(outbound.record.inode, socketInode(client.get()));
    EXPECT_EQ(outbound.record.uid, ::geteuid());
    // The record's addresses come back as the flow gave them, so family handling and byte order
    // survive the round trip.
    EXPECT_EQ(outbound.record.flow, flowOf(client.get(), IPPROTO_TCP));
    EXPECT_TRUE(outbound.record.tcp);

    // A first packet from a peer nothing has accepted yet: the listener.
    FlowTuple inbound = flowOf(listener.get(), IPPROTO_TCP, loopbackAddress(family, 1));
    const auto listening = diag->find(inbound);
    ASSERT_EQ(listening.status, SocketDiagStatus::kFound);
    EXPECT_EQ(listening.record.cookie, socketCookie(listener.get()));

    // A datagram socket, by the address it sends to.
    const UniqueFd receiver = boundLoopbackSocket(family, SOCK_DGRAM);
    const UniqueFd sender = boundLoopbackSocket(family, SOCK_DGRAM);
    const auto to = loopbackAddress(family, testing::localPort(receiver.get()));
    // The sender's own end as local and the receiver as remote; socketDiagRequest swaps them, as
    // the kernel's UDP look-up expects.
    const auto datagram = diag->find(flowOf(sender.get(), IPPROTO_UDP, to));
    ASSERT_EQ(datagram.status, SocketDiagStatus::kFound);
    EXPECT_EQ(datagram.record.cookie, socketCookie(sender.get()));
  }
}

TEST(SocketDiagTest, SaysWhenTheSocketIsGone) {
  auto diag = SocketDiag::open();
  ASSERT_NE(diag, nullptr);
  for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
    FlowTuple flow;
    {
      const UniqueFd socket = boundLoopbackSocket(AF_INET6, type);
      flow = flowOf(socket.get(), type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP,
                    loopbackAddress(AF_INET6, 1));
      // Found while the socket is open; the closing brace below closes it.
      ASSERT_EQ(diag->find(flow).status, SocketDiagStatus::kFound);
    }
    // The same flow after the close reads as kNoSocket, for both TCP and UDP.
    EXPECT_EQ(diag->find(flow).status, SocketDiagStatus::kNoSocket);
  }
}

}  // namespace
}  // namespace platform

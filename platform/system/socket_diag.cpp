/*
 * Builds one SOCK_DIAG_BY_FAMILY netlink request for the socket of a flow, sends it on a
 * NETLINK_SOCK_DIAG socket and turns the kernel's reply into a SocketDiagRecord. socketDiagRequest
 * fills a zeroed nlmsghdr and inet_diag_req_v2 as one Request. parseSocketDiagReply and
 * parseSocketDiagBroadcast walk the netlink messages, checking each length against the buffer
 * before readRecord decodes the inet_diag_msg and its rtattr list. SocketDiag::find holds its
 * mutex across the whole send and receive, so the sequence counter, socket and receive buffer
 * serve one request at a time, and it passes over queued replies carrying another sequence.
 */
#include "platform/system/socket_diag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace platform {
namespace {

// Header and body sit back to back, so the request goes out as one message of sizeof(Request)
// bytes.
struct Request {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// Copies with memcpy rather than casting a pointer, so a payload at any alignment can be read; the
// caller must first check that offset + sizeof(T) fits in bytes.
template <typename T>
T readAt(std::span<const std::uint8_t> bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

void copyAddress(const std::array<std::uint8_t, 16>& address, int family, __be32 (&to)[4]) {
  // An IPv4 address fills only the first 32-bit word; the other three keep the zeros of the
  // caller's value-initialised Request.
  std::memcpy(to, address.data(), family == AF_INET ? 4 : 16);
}

// The statistics the kernel wrote: it sends as much of tcp_info as it knows, which may be less
// (an older kernel) or more (a newer one) than this build's header describes.
std::optional<TcpByteCounts> tcpCounts(std::span<const std::uint8_t> info) {
  // kNeeded is where tcpi_bytes_retrans ends, and the other three fields read here lie before it,
  // so a buffer this long holds all four counts; a shorter one yields no counts at all rather than
  // some of them.
  constexpr std::size_t kNeeded = offsetof(tcp_info, tcpi_bytes_retrans) + sizeof(__u64);
  if (info.size() < kNeeded) return std::nullopt;
  TcpByteCounts counts;
  counts.bytesAcked = readAt<std::uint64_t>(info, offsetof(tcp_info, tcpi_bytes_acked));
  counts.bytesReceived = readAt<std::uint64_t>(info, offsetof(tcp_info, tcpi_bytes_received));
  counts.bytesSent = readAt<std::uint64_t>(info, offsetof(tcp_info, tcpi_bytes_sent));
  counts.bytesRetransmitted = readAt<std::uint64_t>(info, offsetof(tcp_info, tcpi_bytes_retrans));
  return counts;
}

bool isV4Mapped(const __be32 (&address)[4]) {
  // Matches the ::ffff:a.b.c.d form: words 0 and 1 zero and word 2 equal to 0x0000FFFF in network
  // order, which leaves the IPv4 address in word 3.
  return address[0] == 0 && address[1] == 0 && address[2] == htonl(0xFFFF);
}

FlowTuple flowOfMessage(const inet_diag_msg& message) {
  FlowTuple flow;
  // Any family other than AF_INET6 is read as AF_INET.
  flow.family = message.idiag_family == AF_INET6 ? AF_INET6 : AF_INET;
  // Both ends must be mapped; an IPv6 socket talking to an IPv6 peer keeps its full 16-byte
  // addresses.
  const bool mapped = flow.family == AF_INET6 && isV4Mapped(message.id.idiag_src) &&
                      isV4Mapped(message.id.idiag_dst);
  if (flow.family == AF_INET || mapped) {
    const int word = mapped ? 3 : 0;
    flow.family = AF_INET;
    std::memcpy(flow.localAddress.data(), &message.id.idiag_src[word], 4);
    std::memcpy(flow.remoteAddress.data(), &message.id.idiag_dst[word], 4);
  } else {
    std::memcpy(flow.localAddress.data(), message.id.idiag_src, 16);
    std::memcpy(flow.remoteAddress.data(), message.id.idiag_dst, 16);
  }
  // Ports arrive in network byte order.
  flow.localPort = ntohs(message.id.idiag_sport);
  flow.remotePort = ntohs(message.id.idiag_dport);
  return flow;
}

// One inet_diag_msg and its attributes.
std::optional<SocketDiagRecord> readRecord(std::span<const std::uint8_t> payload) {
  if (payload.size() < sizeof(inet_diag_msg)) return std::nullopt;
  const auto message = readAt<inet_diag_msg>(payload, 0);
  SocketDiagRecord record;
  record.flow = flowOfMessage(message);
  // The kernel splits the cookie over two 32-bit words with the low word first: words 0x9ABCDEF0
  // and 0x12345678 rebuild 0x123456789ABCDEF0.
  record.cookie = std::uint64_t{message.id.idiag_cookie[1]} << 32 | message.id.idiag_cookie[0];
  record.inode = message.idiag_inode;
  record.uid = message.idiag_uid;
  record.state = message.idiag_state;
  // Attributes begin after the message, padded up to the next NLMSG_ALIGN boundary.
  std::size_t at = NLMSG_ALIGN(sizeof(inet_diag_msg));
  while (at + sizeof(rtattr) <= payload.size()) {
    const auto attribute = readAt<rtattr>(payload, at);
    // A length below the attribute header would never move `at` forward (a length of 0 loops
    // forever), and one past the payload would read out of bounds; either one rejects the whole
    // record.
    if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > payload.size() - at) {
      return std::nullopt;
    }
    const auto data = payload.subspan(at + RTA_LENGTH(0), attribute.rta_len - RTA_LENGTH(0));
    // Only INET_DIAG_INFO is used and other types are stepped over; if it appears twice, the last
    // one wins.
    if (attribute.rta_type == INET_DIAG_INFO) record.tcp = tcpCounts(data);
    // RTA_ALIGN pads to 4 bytes; if that steps past the end, the loop test stops the walk.
    at += RTA_ALIGN(attribute.rta_len);
  }
  return record;
}

}  // namespace

std::vector<std::uint8_t> socketDiagRequest(const FlowTuple& flow, std::uint32_t sequence,
                                            bool withTcpCounts) {
  // Value-initialised, so every field not set below, the unused address words among them, goes out
  // as zero.
  Request request{};
  request.header.nlmsg_len = sizeof(Request);
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without NLM_F_DUMP this asks for one exact socket, so the answer is one record or an error.
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = sequence;
  request.body.sdiag_family = static_cast<std::uint8_t>(flow.family);
  request.body.sdiag_protocol = flow.protocol;
  // Every state bit is set, so a socket in any TCP state matches.
  request.body.idiag_states = ~0U;
  if (withTcpCounts && flow.protocol == IPPROTO_TCP) {
    // idiag_ext is a bitmask in which attribute type t is bit t-1; only TCP sockets have a
    // tcp_info to report.
    request.body.idiag_ext = 1U << (INET_DIAG_INFO - 1);
  }
  // The kernel looks TCP sockets up as the receiver of a packet from dst to src (so src is the
  // socket's own end) and UDP sockets the other way round.
  const bool udp = flow.protocol == IPPROTO_UDP;
  // For example, a UDP flow from local port 5000 to remote port 53 puts the remote end in src and
  // port 53 in sport.
  const auto& source = udp ? flow.remoteAddress : flow.localAddress;
  const auto& destination = udp ? flow.localAddress : flow.remoteAddress;
  copyAddress(source, flow.family, request.body.id.idiag_src);
  copyAddress(destination, flow.family, request.body.id.idiag_dst);
  request.body.id.idiag_sport = htons(udp ? flow.remotePort : flow.localPort);
  request.body.id.idiag_dport = htons(udp ? flow.localPort : flow.remotePort);
  // INET_DIAG_NOCOOKIE in both words tells the kernel not to match on a cookie, so the look-up
  // goes by addresses alone.
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::vector<std::uint8_t> bytes(sizeof request);
  std::memcpy(bytes.data(), &request, sizeof request);
  return bytes;
}

SocketDiagAnswer parseSocketDiagReply(std::span<const std::uint8_t> bytes, std::uint32_t sequence) {
  std::size_t at = 0;
  while (at + sizeof(nlmsghdr) <= bytes.size()) {
    const auto header = readAt<nlmsghdr>(bytes, at);
    // A length below the header size would loop forever at a length of 0, and one past the buffer
    // would overread; both end the walk as kMalformed.
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > bytes.size() - at) break;
    const auto payload = bytes.subspan(at + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
    // Clamped so that the alignment padding of the last message cannot move `at` past the end of
    // the buffer.
    at += std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), bytes.size() - at);
    // Messages with other sequence numbers, such as late replies to earlier requests, are passed
    // over.
    if (header.nlmsg_seq != sequence) continue;
    if (header.nlmsg_type == NLMSG_ERROR) {
      if (payload.size() < sizeof(int)) break;
      // nlmsgerr.error holds a negated errno; negating it again gives the positive errno, and 0
      // means success.
      const int error = -readAt<int>(payload, 0);
      if (error == 0) continue;  // an acknowledgement
      if (error == ENOENT) return {SocketDiagStatus::kNoSocket, {}, 0};
      // A positive value in the message is not a kernel errno, so the reply counts as malformed.
      if (error < 0) break;
      return {SocketDiagStatus::kFailed, {}, error};
    }
    if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      auto record = readRecord(payload);
      if (!record) break;
      return {SocketDiagStatus::kFound, *record, 0};
    }
    // NLMSG_DONE with no record before it means that no socket matched.
    if (header.nlmsg_type == NLMSG_DONE) return {SocketDiagStatus::kNoSocket, {}, 0};
  }
  // Reached when the bytes run out before an answer for `sequence`, or after any break above.
  return {SocketDiagStatus::kMalformed, {}, 0};
}

std::vector<SocketDiagRecord> parseSocketDiagBroadcast(std::span<const std::uint8_t> bytes,
                                                       std::uint8_t protocol, std::size_t limit) {
  std::vector<SocketDiagRecord> records;
  std::size_t at = 0;
  // The limit can stop the walk partway through a datagram.
  while (at + sizeof(nlmsghdr) <= bytes.size() && records.size() < limit) {
    const auto header = readAt<nlmsghdr>(bytes, at);
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > bytes.size() - at) break;
    const auto payload = bytes.subspan(at + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
    at += std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), bytes.size() - at);
    // Messages that are not records, such as NLMSG_DONE, are skipped.
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    auto record = readRecord(payload);
    // A malformed record ends the walk, and the records already read are kept.
    if (!record) break;
    // Records do not carry the protocol, so the caller's value is filled in.
    record->flow.protocol = protocol;
    records.push_back(*record);
  }
  return records;
}

std::unique_ptr<SocketDiag> SocketDiag::open() {
  // A datagram netlink socket: each send is one request, and each recv returns one reply datagram.
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return nullptr;
  // The kernel answers at once; the limit only keeps a lost reply from hanging the caller.
  const timeval limit{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return std::unique_ptr<SocketDiag>(new SocketDiag(std::move(fd)));
}

SocketDiagAnswer SocketDiag::find(const FlowTuple& flow, bool withTcpCounts) {
  const std::lock_guard guard(lock_);
  // Pre-increment, so the first request carries 1; the counter wraps after 2^32 requests.
  const std::uint32_t sequence = ++sequence_;
  const auto request = socketDiagRequest(flow, sequence, withTcpCounts);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent = 0;
  // Retried while a signal interrupts the send.
  do {
    sent = ::sendto(fd_.get(), request.data(), request.size(), 0,
                    reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return {SocketDiagStatus::kFailed, {}, errno};
  // Replies to earlier requests that timed out may still be queued: read until ours.
  for (int reads = 0; reads < 16; ++reads) {
    // Reads at most 16 datagrams, so a queue of stale replies cannot hold the caller forever; recv
    // blocks for up to the 1 s SO_RCVTIMEO, and a timeout returns as kFailed with errno.
    const ssize_t n = ::recv(fd_.get(), buffer_.data(), buffer_.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {SocketDiagStatus::kFailed, {}, errno};
    }
    const auto reply = std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(n));
    // Only the first header's sequence is checked here; a datagram that starts with ours is then
    // parsed in full, and parseSocketDiagReply skips any other-sequence messages inside it.
    if (reply.size() >= sizeof(nlmsghdr) && readAt<nlmsghdr>(reply, 0).nlmsg_seq != sequence) {
      continue;
    }
    auto answer = parseSocketDiagReply(reply, sequence);
    // Set even when nothing was found, since the reply does not carry the protocol.
    answer.record.flow.protocol = flow.protocol;
    return answer;
  }
  return {SocketDiagStatus::kMalformed, {}, 0};
}

}  // namespace platform

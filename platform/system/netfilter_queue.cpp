/*
 * Speaks the nfnetlink queue protocol over a netlink socket. open() binds a queue number and sets
 * its copy mode, length limit and fail-open flags through acknowledged config requests. receive()
 * waits on the socket and an eventfd together, reads up to 32 datagrams at once into one fixed
 * buffer, and turns each into packets of the configured queue through parseQueueDatagram and
 * readPacket. Verdicts are built as bytes by appendQueueVerdict through MessageWriter and sent in
 * one sendto by send(). Payload spans point into buffers_ and are overwritten by the next
 * receive(); lastId_ and the miss, overrun and error counters are kept by the receiving thread.
 */
#include "platform/system/netfilter_queue.h"

#include <arpa/inet.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

// recvmmsg reads at most this many datagrams per receive(), and buffers_ holds this many slots: 32
// × 16 KiB = 512 KiB.
constexpr std::size_t kDatagramsPerReceive = 32;
// Size of each receive slot and of configure()'s answer buffer; bytes of a datagram beyond a slot
// are not read into it.
constexpr std::size_t kDatagramBytes = 16 * 1024;
// Packet and config bodies start with this generic header, which parsing skips before walking the
// attributes.
constexpr std::size_t kNfgenSize = sizeof(nfgenmsg);

// Queue attribute integers are big-endian; memcpy reads them from any address without an alignment
// requirement.
std::uint32_t readBe32(const std::uint8_t* bytes) {
  std::uint32_t value;
  std::memcpy(&value, bytes, sizeof value);
  return ntohl(value);
}

// Rounds up to a multiple of 4, the alignment of netlink attributes: 5 becomes 8, 8 stays 8, 0
// stays 0.
std::size_t align4(std::size_t size) { return (size + 3) & ~static_cast<std::size_t>(3); }

// A netlink message under construction in `buffer`.
class MessageWriter {
 public:
  // Writes the netlink header with nlmsg_len still zero, then the nfgenmsg with the queue number
  // in network order; start_ remembers where this message begins, so several messages can share
  // one buffer.
  MessageWriter(std::vector<std::uint8_t>& buffer, std::uint16_t type, std::uint16_t flags,
                std::uint16_t queueNumber, std::uint32_t sequence = 0)
      : buffer_(buffer), start_(buffer.size()) {
    nlmsghdr header{};
    header.nlmsg_type = type;
    header.nlmsg_flags = flags;
    header.nlmsg_seq = sequence;
    append(&header, sizeof header);
    nfgenmsg generic{};
    generic.nfgen_family = AF_UNSPEC;
    generic.version = NFNETLINK_V0;
    generic.res_id = htons(queueNumber);
    append(&generic, sizeof generic);
  }
  // The length is patched in only here, so the writer must be destroyed before the buffer is sent;
  // it counts every byte from start_ to the end, padding included.
  ~MessageWriter() {
    const auto length = static_cast<std::uint32_t>(buffer_.size() - start_);
    std::memcpy(buffer_.data() + start_ + offsetof(nlmsghdr, nlmsg_len), &length, sizeof length);
  }
  // nla_len counts header and value but not padding; the buffer is then zero-padded to a 4-byte
  // boundary relative to start_. Example: a 3-byte value gives nla_len 7 and appends 8 bytes.
  void attribute(std::uint16_t type, const void* data, std::size_t size) {
    nlattr header{};
    header.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + size);
    header.nla_type = type;
    append(&header, sizeof header);
    append(data, size);
    buffer_.resize(start_ + align4(buffer_.size() - start_), 0);
  }
  // Queue protocol integers travel big-endian, so the value is converted before it is written.
  void attribute32(std::uint16_t type, std::uint32_t hostValue) {
    const std::uint32_t value = htonl(hostValue);
    attribute(type, &value, sizeof value);
  }

 private:
  void append(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    buffer_.insert(buffer_.end(), bytes, bytes + size);
  }
  // Borrowed: the buffer must outlive the writer, and any bytes appended to it while the writer
  // lives end up inside this message's length.
  std::vector<std::uint8_t>& buffer_;
  const std::size_t start_;
};

// nfnetlink message type: the subsystem in the high byte, the message in the low byte.
constexpr std::uint16_t messageType(std::uint8_t message) {
  return static_cast<std::uint16_t>((NFNL_SUBSYS_QUEUE << 8) | message);
}

// Reads the attributes of one packet message; false when it names no packet.
bool readPacket(std::span<const std::uint8_t> attributes, QueuedPacket& packet) {
  // Only a packet header makes the packet count; mark and payload are optional and keep their
  // defaults when absent.
  bool haveHeader = false;
  std::size_t at = 0;
  // The subtraction cannot underflow because the step below caps at at the span's size.
  while (attributes.size() - at >= NLA_HDRLEN) {
    nlattr header;
    std::memcpy(&header, attributes.data() + at, sizeof header);
    // An attribute shorter than its header or reaching past the span ends the walk; values already
    // read are kept.
    if (header.nla_len < NLA_HDRLEN || header.nla_len > attributes.size() - at) break;
    const std::uint8_t* value = attributes.data() + at + NLA_HDRLEN;
    const std::size_t size = header.nla_len - NLA_HDRLEN;
    // The mask strips the nested and byte-order flag bits from the type.
    switch (header.nla_type & NLA_TYPE_MASK) {
      case NFQA_PACKET_HDR:
        // The packet id is the first field of nfqnl_msg_packet_hdr, in network order; hook is a
        // single byte and needs no conversion.
        if (size >= sizeof(nfqnl_msg_packet_hdr)) {
          packet.id = readBe32(value);
          packet.hook = value[offsetof(nfqnl_msg_packet_hdr, hook)];
          haveHeader = true;
        }
        break;
      case NFQA_MARK:
        if (size >= 4) packet.mark = readBe32(value);
        break;
      case NFQA_PAYLOAD:
        // Not copied: the span points into the datagram, so it lives only as long as the buffer
        // the datagram was read into.
        packet.payload = std::span<const std::uint8_t>(value, size);
        break;
      default:
        break;
    }
    // The last attribute may end without its padding.
    at += std::min(align4(header.nla_len), attributes.size() - at);
  }
  return haveHeader;
}

}  // namespace

// Error messages count only with a nonzero code, since a zero code is an acknowledgement; packet
// messages count only when res_id equals queueNumber and readPacket finds a header. Each message
// is length-checked before its body is read.
QueueDatagram parseQueueDatagram(std::span<const std::uint8_t> datagram,
                                 std::uint16_t queueNumber) {
  QueueDatagram result;
  std::size_t at = 0;
  while (datagram.size() - at >= NLMSG_HDRLEN) {
    nlmsghdr header;
    std::memcpy(&header, datagram.data() + at, sizeof header);
    // A message claiming less than its header or more than remains stops the walk; it and later
    // messages are dropped, earlier ones kept.
    if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > datagram.size() - at) break;
    const auto body = datagram.subspan(at + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
    if (header.nlmsg_type == NLMSG_ERROR) {
      std::int32_t error = 0;
      // A body shorter than the error code leaves error at 0, so it is not counted.
      if (body.size() >= sizeof error) std::memcpy(&error, body.data(), sizeof error);
      if (error != 0) ++result.errors;
    } else if (header.nlmsg_type == messageType(NFQNL_MSG_PACKET) && body.size() >= kNfgenSize) {
      nfgenmsg generic;
      std::memcpy(&generic, body.data(), sizeof generic);
      QueuedPacket packet;
      // res_id is in network order; a packet of another queue is skipped.
      if (ntohs(generic.res_id) == queueNumber && readPacket(body.subspan(kNfgenSize), packet)) {
        result.packets.push_back(packet);
      }
    }
    // Advances by the aligned length, capped at what remains, so at never passes the end and the
    // loop's subtraction stays valid.
    at += std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), datagram.size() - at);
  }
  return result;
}

// No NLM_F_ACK is set, so the kernel answers a verdict only when it fails, and receive() then
// counts that answer in kernelErrors_.
void appendQueueVerdict(std::vector<std::uint8_t>& buffer, std::uint16_t queueNumber,
                        std::uint32_t packetId, QueueVerdict verdict,
                        std::optional<std::uint32_t> mark) {
  MessageWriter message(buffer, messageType(NFQNL_MSG_VERDICT), NLM_F_REQUEST, queueNumber);
  nfqnl_msg_verdict_hdr header{};
  header.verdict = htonl(static_cast<std::uint32_t>(verdict));
  header.id = htonl(packetId);
  message.attribute(NFQA_VERDICT_HDR, &header, sizeof header);
  // Without a mark the message carries no mark attribute.
  if (mark) message.attribute32(NFQA_MARK, *mark);
}

namespace {

// Sends one configuration request and waits for the kernel's answer: 0 or an errno.
int configure(const UniqueFd& socket, std::vector<std::uint8_t> request) {
  // A zeroed sockaddr_nl with port 0 addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket.get(), request.data(), request.size(), 0,
               reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return errno;
  }
  std::vector<std::uint8_t> answer(kDatagramBytes);
  // With NLM_F_ACK the kernel answers with an NLMSG_ERROR carrying 0 or a negative errno, negated
  // here; other messages, such as queued packets, are passed over. If 64 reads bring no such
  // answer, the result is EPROTO.
  for (int tries = 0; tries < 64; ++tries) {
    const ssize_t got = ::recv(socket.get(), answer.data(), answer.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    std::size_t at = 0;
    const auto size = static_cast<std::size_t>(got);
    while (size - at >= NLMSG_HDRLEN) {
      nlmsghdr header;
      std::memcpy(&header, answer.data() + at, sizeof header);
      if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > size - at) break;
      // The sequence number is not compared, so the first error message read is taken as the
      // answer.
      if (header.nlmsg_type == NLMSG_ERROR && header.nlmsg_len >= NLMSG_HDRLEN + sizeof(int)) {
        int error;
        std::memcpy(&error, answer.data() + at + NLMSG_HDRLEN, sizeof error);
        return -error;
      }
      at += NLMSG_ALIGN(header.nlmsg_len);
    }
  }
  return EPROTO;
}

}  // namespace

// Order matters: socket, bind and receive buffer first, then the BIND command, and the params
// request only after the bind succeeded; the eventfd comes last. A failing step returns its errno,
// and the UniqueFds close what was opened.
SysResult<std::unique_ptr<NetfilterQueue>> NetfilterQueue::open(const Options& options) {
  using Result = SysResult<std::unique_ptr<NetfilterQueue>>;
  UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER));
  if (!socket.valid()) return Result::failure(errno);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Binding a zeroed address lets the kernel choose the port id.
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return Result::failure(errno);
  }
  // A large buffer rides out bursts; without the privilege to force it, take what is allowed.
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUFFORCE, &options.receiveBufferBytes,
                   sizeof options.receiveBufferBytes) != 0) {
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &options.receiveBufferBytes,
                 sizeof options.receiveBufferBytes);
  }

  // Each request gets the next sequence number, starting at 1.
  std::uint32_t sequence = 1;
  // The inner block destroys the MessageWriter, which writes nlmsg_len, before the buffer is moved
  // into configure().
  const auto request = [&](auto&& fill) {
    std::vector<std::uint8_t> buffer;
    {
      MessageWriter message(buffer, messageType(NFQNL_MSG_CONFIG), NLM_F_REQUEST | NLM_F_ACK,
                            options.queueNumber, sequence++);
      fill(message);
    }
    return configure(socket, std::move(buffer));
  };
  int error = request([](MessageWriter& message) {
    nfqnl_msg_config_cmd command{};
    command.command = NFQNL_CFG_CMD_BIND;
    message.attribute(NFQA_CFG_CMD, &command, sizeof command);
  });
  if (error != 0) return Result::failure(error);
  error = request([&](MessageWriter& message) {
    nfqnl_msg_config_params params{};
    params.copy_range = htonl(options.copyRange);
    params.copy_mode = NFQNL_COPY_PACKET;
    message.attribute(NFQA_CFG_PARAMS, &params, sizeof params);
    message.attribute32(NFQA_CFG_QUEUE_MAXLEN, options.maxLength);
    // Fail open: a full queue lets packets pass. GSO: a large first datagram is handed over
    // as it is, not cut into segments for us.
    const std::uint32_t flags = NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_GSO;
    // The mask selects which flags this request changes; the flags word then turns both on.
    message.attribute32(NFQA_CFG_MASK, flags);
    message.attribute32(NFQA_CFG_FLAGS, flags);
  });
  if (error != 0) return Result::failure(error);

  // Nonblocking, so the read in receive() that clears the counter never waits.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return Result::failure(errno);
  return Result::success(std::unique_ptr<NetfilterQueue>(
      new NetfilterQueue(std::move(socket), std::move(wake), options)));
}

// buffers_ is sized once for all receive slots and never reallocated, so packet spans stay valid
// until the next receive() reuses it.
NetfilterQueue::NetfilterQueue(UniqueFd socket, UniqueFd wakeEvent, const Options& options)
    : socket_(std::move(socket)),
      wakeEvent_(std::move(wakeEvent)),
      options_(options),
      buffers_(kDatagramsPerReceive * kDatagramBytes) {}

// Closing the socket unbinds the queue; the kernel drops what it still holds for it, and later
// packets pass (the rules ask for bypass when nobody reads).
NetfilterQueue::~NetfilterQueue() = default;

// Adds 1 to the eventfd counter, which makes poll in receive() see it readable; the write's result
// is ignored.
void NetfilterQueue::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wakeEvent_.get(), &one, sizeof one);
}

// A step above 1 between ids is counted as packets that passed unseen. Unsigned subtraction
// handles wraparound: from 0xFFFFFFFF to 1 the step is 2, one missed. A step of 0x80000000 or more
// is taken as going backwards and not counted. The first packet only sets lastId_.
void NetfilterQueue::countGap(std::uint32_t id) {
  if (lastId_) {
    const std::uint32_t step = id - *lastId_;
    if (step > 1 && step < 0x80000000u) missed_ += step - 1;
  }
  lastId_ = id;
}

// Blocks with no timeout on the socket and the eventfd. A wake wins: the counter is read to clear
// it and the result is empty even if packets are ready; they are read on the next call. A poll
// error also returns empty.
std::vector<QueuedPacket> NetfilterQueue::receive() {
  std::vector<QueuedPacket> packets;
  pollfd waits[2] = {{socket_.get(), POLLIN, 0}, {wakeEvent_.get(), POLLIN, 0}};
  if (::poll(waits, 2, -1) < 0) return packets;
  if (waits[1].revents != 0) {
    std::uint64_t count;
    [[maybe_unused]] const ssize_t got = ::read(wakeEvent_.get(), &count, sizeof count);
    return packets;
  }
  // Each slot gets one iovec over its own 16 KiB part of buffers_.
  mmsghdr messages[kDatagramsPerReceive] = {};
  iovec vectors[kDatagramsPerReceive];
  for (std::size_t i = 0; i < kDatagramsPerReceive; ++i) {
    vectors[i] = {buffers_.data() + i * kDatagramBytes, kDatagramBytes};
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  // MSG_DONTWAIT takes what is queued, up to 32 datagrams, without blocking; an empty socket gives
  // an error and an empty result.
  const int count = ::recvmmsg(socket_.get(), messages, kDatagramsPerReceive, MSG_DONTWAIT, nullptr);
  if (count < 0) {
    // The socket overflowed: the kernel let what it could not deliver pass (fail open).
    if (errno == ENOBUFS) ++overruns_;
    return packets;
  }
  // msg_len is the byte count of each datagram; packets are returned in arrival order, each
  // passing through countGap.
  for (int i = 0; i < count; ++i) {
    const auto datagram = std::span<const std::uint8_t>(
        buffers_.data() + static_cast<std::size_t>(i) * kDatagramBytes, messages[i].msg_len);
    QueueDatagram parsed = parseQueueDatagram(datagram, options_.queueNumber);
    kernelErrors_ += static_cast<std::uint64_t>(parsed.errors);
    for (const QueuedPacket& packet : parsed.packets) {
      countGap(packet.id);
      packets.push_back(packet);
    }
  }
  return packets;
}

// Sends all verdicts as one datagram; an empty buffer is success without a syscall. Only EINTR is
// retried. The kernel's refusal of a single verdict arrives later as an error message read by
// receive().
bool NetfilterQueue::send(std::span<const std::uint8_t> verdicts) {
  if (verdicts.empty()) return true;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    if (::sendto(socket_.get(), verdicts.data(), verdicts.size(), 0,
                 reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) >= 0) {
      return true;
    }
    if (errno != EINTR) return false;
  }
}

}  // namespace platform

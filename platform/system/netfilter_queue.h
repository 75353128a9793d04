#pragma once

// A netfilter queue: the kernel holds packets that a rule sent to queue N until this process
// gives each a verdict. One reader per queue and network namespace; the kernel refuses a second.
//
// Parsing of what the kernel sends is kept apart from the socket (parseQueueDatagram), so that
// it can be tested and fuzzed from bytes.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/foundation/sys_result.h"
#include "platform/foundation/unique_fd.h"

namespace platform {

// One packet waiting for its verdict. `payload` points into the buffer it was read into and is
// valid until the next receive.
struct QueuedPacket {
  std::uint32_t id = 0;
  std::uint8_t hook = 0;  // NF_INET_LOCAL_IN, NF_INET_LOCAL_OUT, ...
  std::uint32_t mark = 0;
  std::span<const std::uint8_t> payload;
};

// What one datagram from the queue socket held.
struct QueueDatagram {
  std::vector<QueuedPacket> packets;
  // Error messages the kernel sent back (a verdict for a packet it no longer holds, ...).
  int errors = 0;
};

// Reads every packet message of `queueNumber` in `datagram`; anything else, or anything
// malformed, is skipped. Bounded by the datagram's size.
QueueDatagram parseQueueDatagram(std::span<const std::uint8_t> datagram, std::uint16_t queueNumber);

enum class QueueVerdict : std::uint32_t {
  kDrop = 0,    // NF_DROP
  kAccept = 1,  // NF_ACCEPT: the packet goes on to the next hook
};

// Appends one verdict message to `buffer`; a mark, when given, replaces the packet's.
void appendQueueVerdict(std::vector<std::uint8_t>& buffer, std::uint16_t queueNumber,
                        std::uint32_t packetId, QueueVerdict verdict,
                        std::optional<std::uint32_t> mark);

// What a reader of queued packets needs of the queue; a test plays it with packets of its own.
class PacketQueue {
 public:
  virtual ~PacketQueue() = default;
  virtual std::uint16_t queueNumber() const = 0;
  // Waits for packets; empty after wake() (or an error). Called from one thread.
  virtual std::vector<QueuedPacket> receive() = 0;
  // Verdicts built with appendQueueVerdict; false when the kernel refused them.
  virtual bool send(std::span<const std::uint8_t> verdicts) = 0;
  // Makes a waiting or the next receive() return; any thread.
  virtual void wake() = 0;
  // Packets that passed unseen because the queue could not take them; read on the receiving
  // thread.
  virtual std::uint64_t missedPackets() const = 0;
};

class NetfilterQueue final : public PacketQueue {
 public:
  struct Options {
    std::uint16_t queueNumber = 0;
    // Bytes of each packet copied to this process: enough for the IP and transport headers.
    std::uint32_t copyRange = 256;
    // Packets the kernel holds for this queue at most; beyond that they pass unseen.
    std::uint32_t maxLength = 65536;
    // Receive buffer of the socket; when it is full, packets pass unseen.
    int receiveBufferBytes = 8 * 1024 * 1024;
  };

  // Binds the queue with fail-open set: a packet that finds the queue or the socket full is
  // accepted instead of dropped. The errno when it cannot: EPERM without CAP_NET_ADMIN,
  // EBUSY when another process reads the queue, EPROTONOSUPPORT/ENOENT without kernel support.
  static SysResult<std::unique_ptr<NetfilterQueue>> open(const Options& options);
  ~NetfilterQueue();
  NetfilterQueue(const NetfilterQueue&) = delete;
  NetfilterQueue& operator=(const NetfilterQueue&) = delete;

  std::uint16_t queueNumber() const override { return options_.queueNumber; }

  // Waits until packets arrive or wake() is called, then reads what is there (several
  // datagrams at once).
  std::vector<QueuedPacket> receive() override;
  bool send(std::span<const std::uint8_t> verdicts) override;
  void wake() override;

  // Packets the kernel could not hand to this process and let pass, seen as gaps in the packet
  // IDs; and how often the receive buffer overran (ENOBUFS).
  std::uint64_t missedPackets() const override { return missed_; }
  std::uint64_t overruns() const { return overruns_; }
  std::uint64_t kernelErrors() const { return kernelErrors_; }

 private:
  NetfilterQueue(UniqueFd socket, UniqueFd wakeEvent, const Options& options);
  void countGap(std::uint32_t id);

  const UniqueFd socket_;
  const UniqueFd wakeEvent_;
  const Options options_;
  std::vector<std::uint8_t> buffers_;
  std::optional<std::uint32_t> lastId_;
  std::uint64_t missed_ = 0;
  std::uint64_t overruns_ = 0;
  std::uint64_t kernelErrors_ = 0;
};

}  // namespace platform

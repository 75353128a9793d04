#pragma once

// The kernel's record of which process made or used each socket: a small eBPF program, attached
// to the root of the cgroup-v2 hierarchy, notes for every inet socket of one network namespace
// the process that created, bound, connected or addressed a datagram from it, with the time of
// that event, and forgets the socket when it is released. The record is kept from the moment the
// socket exists, so a process that exits right after its connect() or a socket handed to another
// process is still told apart, at the cost of one map look-up per flow.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class AttachedBpfObject;

struct SocketOwnerEntry {
  pid_t tgid = 0;
  std::uint64_t stampBootNs = 0;  // CLOCK_BOOTTIME of the event, host clock, in ns
};

// Socket cookie -> the process that last acted on the socket.
class SocketOwnerTable {
 public:
  virtual ~SocketOwnerTable() = default;
  virtual std::optional<SocketOwnerEntry> ownerOfSocket(std::uint64_t cookie) const = 0;
};

// The mount point of the cgroup-v2 hierarchy in a /proc/self/mountinfo text (octal escapes
// undone); nothing when none is mounted or the text does not read.
std::optional<std::string> cgroup2MountPoint(std::string_view mountinfo);

// The cookie of the caller's network namespace; nothing when the kernel has no such cookie.
std::optional<std::uint64_t> currentNetnsCookie();

class BpfSocketOwnerMap final : public SocketOwnerTable {
 public:
  // Loads the program and attaches it to the cgroup-v2 root through links, which the kernel
  // detaches when this object is destroyed or the process dies. Watches sockets of the network
  // namespace whose cookie is `netnsCookie`. Needs CAP_BPF and CAP_NET_ADMIN (or root); on
  // failure returns null and says why in `whyNot`.
  static std::unique_ptr<BpfSocketOwnerMap> attach(std::uint64_t netnsCookie, std::string& whyNot);
  ~BpfSocketOwnerMap() override;

  std::optional<SocketOwnerEntry> ownerOfSocket(std::uint64_t cookie) const override;

 private:
  explicit BpfSocketOwnerMap(std::unique_ptr<AttachedBpfObject> object);
  const std::unique_ptr<AttachedBpfObject> object_;
  const int owners_;  // the socket_owners map, owned by object_
};

}  // namespace platform

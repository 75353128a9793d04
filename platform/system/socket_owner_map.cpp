/*
 * Reads the socket-owner records kept by an embedded eBPF program, and finds two values a caller
 * needs to set it up. attach loads the embedded program bytes through AttachedBpfObject and passes
 * a callback that writes the network-namespace cookie into element 0 of the watched_netns map.
 * ownerOfSocket then looks a socket cookie up in the socket_owners map and turns the stored tgid
 * and stamp into a SocketOwnerEntry. cgroup2MountPoint scans mountinfo text for the root mount of
 * the cgroup2 hierarchy, and currentNetnsCookie reads SO_NETNS_COOKIE from a short-lived socket.
 */
#include "platform/system/socket_owner_map.h"

#include <bpf/bpf.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/foundation/unique_fd.h"
#include "platform/system/attached_bpf_object.h"

// The compiled program (socket_owners.bpf.c), embedded by the build.
extern "C" const unsigned char velk_socket_owners_bpf[];
extern "C" const unsigned long velk_socket_owners_bpf_size;

namespace platform {
namespace {

// What the program stores per socket; the layout of struct socket_owner in the program.
struct MapValue {
  std::uint32_t tgid;
  // Keeps stamp at offset 8, so the value is 16 bytes, laid out like the program's record.
  std::uint32_t reserved;
  std::uint64_t stamp;
};

// One field of a mountinfo line, its octal escapes (\040 for a space) undone.
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Decodes only a backslash followed by three octal digits, the first of them 0 to 3 so that
    // the value fits in a byte: \040 gives 4*8 = 32, a space. Anything else, a short trailing
    // escape included, is copied as it is.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    // Splits on spaces only, treating a run of spaces as one separator.
    const auto start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const auto end = line.find(' ');
    out.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end);
  }
  return out;
}

}  // namespace

std::optional<std::string> cgroup2MountPoint(std::string_view mountinfo) {
  while (!mountinfo.empty()) {
    const auto end = mountinfo.find('\n');
    const auto line = mountinfo.substr(0, end);
    mountinfo.remove_prefix(end == std::string_view::npos ? mountinfo.size() : end + 1);
    // ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPER
    const auto fields = words(line);
    // The optional fields start at index 6, so the search for the "-" separator begins there.
    std::size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    // The line needs a mount-point field and a filesystem type after "-"; a line without them is
    // skipped.
    if (fields.size() < 5 || separator + 1 >= fields.size()) continue;
    // Only a mount of the hierarchy's root (root field "/") counts, so a bind mount of a
    // sub-cgroup is passed over.
    if (fields[separator + 1] == "cgroup2" && fields[3] == "/") return unescape(fields[4]);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> currentNetnsCookie() {
  const UniqueFd probe(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  std::uint64_t cookie = 0;
  socklen_t size = sizeof cookie;
  // The probe socket exists only to ask for the cookie, and it closes on return.
  if (!probe.valid() || ::getsockopt(probe.get(), SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &size) != 0) {
    return std::nullopt;
  }
  return cookie;
}

// object_ is declared before owners_, so it is already set when owners_ reads its map from it.
BpfSocketOwnerMap::BpfSocketOwnerMap(std::unique_ptr<AttachedBpfObject> object)
    : object_(std::move(object)), owners_(object_->mapFd("socket_owners")) {}
BpfSocketOwnerMap::~BpfSocketOwnerMap() = default;

std::unique_ptr<BpfSocketOwnerMap> BpfSocketOwnerMap::attach(std::uint64_t netnsCookie,
                                                             std::string& whyNot) {
  auto object = AttachedBpfObject::attach(
      velk_socket_owners_bpf, velk_socket_owners_bpf_size, "velk_socket_owners",
      [netnsCookie](AttachedBpfObject& loaded, std::string& why) {
        // watched_netns is read at key 0.
        const std::uint32_t zero = 0;
        if (loaded.mapFd("socket_owners") < 0 ||
            bpf_map_update_elem(loaded.mapFd("watched_netns"), &zero, &netnsCookie, BPF_ANY) != 0) {
          why = std::string("cannot set the watched network namespace: ") + std::strerror(errno);
          return false;
        }
        return true;
      },
      whyNot);
  if (!object) return nullptr;
  return std::unique_ptr<BpfSocketOwnerMap>(new BpfSocketOwnerMap(std::move(object)));
}

std::optional<SocketOwnerEntry> BpfSocketOwnerMap::ownerOfSocket(std::uint64_t cookie) const {
  MapValue value{};
  // A failed look-up, including a cookie with no entry, gives no owner.
  if (bpf_map_lookup_elem(owners_, &cookie, &value) != 0) return std::nullopt;
  return SocketOwnerEntry{static_cast<pid_t>(value.tgid), value.stamp};
}

}  // namespace platform

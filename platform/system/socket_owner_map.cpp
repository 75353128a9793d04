#include "platform/system/socket_owner_map.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/foundation/unique_fd.h"
#include "platform/log/os_log.h"

// The compiled program (socket_owners.bpf.c), embedded by the build.
extern "C" const unsigned char velk_socket_owners_bpf[];
extern "C" const unsigned long velk_socket_owners_bpf_size;

namespace platform {
namespace {

// What the program stores per socket; the layout of struct socket_owner in the program.
struct MapValue {
  std::uint32_t tgid;
  std::uint32_t reserved;
  std::uint64_t stamp;
};

// libbpf reports what went wrong through a print callback; the last warning is kept so that a
// failure can say why, and the rest goes to the log at debug level.
std::mutex printLock;
std::string lastWarning;  // guarded by printLock

__attribute__((format(printf, 2, 0))) int libbpfPrint(libbpf_print_level level, const char* format,
                                                  va_list arguments) {
  char line[512];
  std::vsnprintf(line, sizeof line, format, arguments);
  std::string text(line);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (level == LIBBPF_WARN) {
    const std::lock_guard guard(printLock);
    lastWarning = text;
  }
  static const os_log_t logger = os_log_create("velk.platform", "bpf");
  os_log_debug(logger, "libbpf: %{public}s", text.c_str());
  return 0;
}

std::string takeLastWarning() {
  const std::lock_guard guard(printLock);
  return std::exchange(lastWarning, std::string());
}

std::string describe(const char* step, int error) {
  std::string text = std::string(step) + ": " + std::strerror(error);
  if (const auto detail = takeLastWarning(); !detail.empty()) text += " (" + detail + ")";
  return text;
}

// One field of a mountinfo line, its octal escapes (\040 for a space) undone.
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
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
    std::size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    if (fields.size() < 5 || separator + 1 >= fields.size()) continue;
    if (fields[separator + 1] == "cgroup2" && fields[3] == "/") return unescape(fields[4]);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> currentNetnsCookie() {
  const UniqueFd probe(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  std::uint64_t cookie = 0;
  socklen_t size = sizeof cookie;
  if (!probe.valid() || ::getsockopt(probe.get(), SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &size) != 0) {
    return std::nullopt;
  }
  return cookie;
}

struct BpfSocketOwnerMap::Loaded {
  bpf_object* object = nullptr;
  std::vector<bpf_link*> links;
  int owners = -1;  // the socket_owners map; owned by `object`

  ~Loaded() {
    // Links first: the programs stop running before their maps go.
    for (bpf_link* link : links) bpf_link__destroy(link);
    if (object != nullptr) bpf_object__close(object);
  }
};

BpfSocketOwnerMap::BpfSocketOwnerMap(std::unique_ptr<Loaded> loaded) : loaded_(std::move(loaded)) {}
BpfSocketOwnerMap::~BpfSocketOwnerMap() = default;

std::unique_ptr<BpfSocketOwnerMap> BpfSocketOwnerMap::attach(std::uint64_t netnsCookie,
                                                             std::string& whyNot) {
  static std::once_flag printInstalled;
  std::call_once(printInstalled, [] { libbpf_set_print(libbpfPrint); });

  std::ifstream mountinfoFile("/proc/self/mountinfo");
  std::stringstream mountinfo;
  mountinfo << mountinfoFile.rdbuf();
  const auto root = cgroup2MountPoint(mountinfo.str());
  if (!root) {
    whyNot = "no cgroup2 hierarchy is mounted";
    return nullptr;
  }
  const UniqueFd cgroup(::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cgroup.valid()) {
    whyNot = "cannot open the cgroup2 root " + *root + ": " + std::strerror(errno);
    return nullptr;
  }

  auto loaded = std::make_unique<Loaded>();
  bpf_object_open_opts options{};
  options.sz = sizeof options;
  options.object_name = "velk_socket_owners";
  loaded->object = bpf_object__open_mem(velk_socket_owners_bpf, velk_socket_owners_bpf_size, &options);
  if (loaded->object == nullptr) {
    whyNot = describe("cannot open the socket-owner program", errno);
    return nullptr;
  }
  if (const int error = bpf_object__load(loaded->object); error != 0) {
    whyNot = describe("cannot load the socket-owner program", -error);
    return nullptr;
  }
  bpf_map* owners = bpf_object__find_map_by_name(loaded->object, "socket_owners");
  bpf_map* watched = bpf_object__find_map_by_name(loaded->object, "watched_netns");
  if (owners == nullptr || watched == nullptr) {
    whyNot = "the socket-owner program lacks its maps";
    return nullptr;
  }
  loaded->owners = bpf_map__fd(owners);
  const std::uint32_t zero = 0;
  if (bpf_map_update_elem(bpf_map__fd(watched), &zero, &netnsCookie, BPF_ANY) != 0) {
    whyNot = describe("cannot set the watched network namespace", errno);
    return nullptr;
  }
  bpf_program* program = nullptr;
  bpf_object__for_each_program(program, loaded->object) {
    bpf_link* link = bpf_program__attach_cgroup(program, cgroup.get());
    if (link == nullptr) {
      whyNot = describe((std::string("cannot attach ") + bpf_program__name(program) + " to " + *root).c_str(),
                        errno);
      return nullptr;
    }
    loaded->links.push_back(link);
  }
  return std::unique_ptr<BpfSocketOwnerMap>(new BpfSocketOwnerMap(std::move(loaded)));
}

std::optional<SocketOwnerEntry> BpfSocketOwnerMap::ownerOfSocket(std::uint64_t cookie) const {
  MapValue value{};
  if (bpf_map_lookup_elem(loaded_->owners, &cookie, &value) != 0) return std::nullopt;
  return SocketOwnerEntry{static_cast<pid_t>(value.tgid), value.stamp};
}

}  // namespace platform

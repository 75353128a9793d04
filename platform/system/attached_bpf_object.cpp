/*
 * Loads an in-memory eBPF object with libbpf and attaches each of its programs to the cgroup2 root
 * found in /proc/self/mountinfo. The steps run in a fixed order: find and open the cgroup root,
 * open the object, load it into the kernel, run the caller's beforeAttach (which can reach maps
 * through mapFd), then attach program by program. Any failure returns null with a reason. The
 * destructor then frees whatever was built, destroying links before closing the object. The libbpf
 * print callback is installed once per process, and its last warning is added to failure messages.
 */
#include "platform/system/attached_bpf_object.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

#include "platform/foundation/unique_fd.h"
#include "platform/log/os_log.h"
#include "platform/system/socket_owner_map.h"

namespace platform {
namespace {

// libbpf reports what went wrong through a print callback; the last warning is kept so that a
// failure can say why, and everything goes to the log at debug level.
std::mutex libbpfPrintLock;
std::string libbpfLastWarning;  // guarded by libbpfPrintLock

// libbpf hands its own format texts.
__attribute__((format(printf, 2, 0))) int libbpfPrint(libbpf_print_level level, const char* format,
                                                      va_list arguments) {
  // vsnprintf truncates longer output to 511 characters. Trailing newlines are stripped so the log
  // entry and the kept warning each read as one line.
  char line[512];
  std::vsnprintf(line, sizeof line, format, arguments);
  std::string text(line);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // Only warnings are kept, and each one replaces the previous one.
  if (level == LIBBPF_WARN) {
    const std::lock_guard guard(libbpfPrintLock);
    libbpfLastWarning = text;
  }
  static const os_log_t logger = os_log_create("velk.platform", "bpf");
  os_log_debug(logger, "libbpf: %{public}s", text.c_str());
  return 0;
}

// Takes and clears the last warning, so a stale one is not added to a later, unrelated failure.
// Example: step "cannot load the eBPF program x" with EPERM gives "cannot load the eBPF program x:
// Operation not permitted (<warning>)".
std::string describeLibbpfFailure(const std::string& step, int error) {
  std::string text = step + ": " + std::strerror(error);
  std::string detail;
  {
    const std::lock_guard guard(libbpfPrintLock);
    detail = std::exchange(libbpfLastWarning, std::string());
  }
  if (!detail.empty()) text += " (" + detail + ")";
  return text;
}

}  // namespace

std::unique_ptr<AttachedBpfObject> AttachedBpfObject::attach(
    const unsigned char* bytes, std::size_t size, const char* name,
    const std::function<bool(AttachedBpfObject&, std::string&)>& beforeAttach, std::string& whyNot) {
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
  // The descriptor is closed on return and is used only for the attach calls below.
  const UniqueFd cgroup(::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cgroup.valid()) {
    whyNot = "cannot open the cgroup2 root " + *root + ": " + std::strerror(errno);
    return nullptr;
  }

  // Created before opening, so every early return frees whatever has been set, through the
  // destructor.
  std::unique_ptr<AttachedBpfObject> attached(new AttachedBpfObject());
  bpf_object_open_opts options{};
  options.sz = sizeof options;
  options.object_name = name;
  attached->object_ = bpf_object__open_mem(bytes, size, &options);
  if (attached->object_ == nullptr) {
    whyNot = describeLibbpfFailure(std::string("cannot open the eBPF program ") + name, errno);
    return nullptr;
  }
  // This call returns a negative error number, hence the negation. The open step reads errno
  // instead.
  if (const int error = bpf_object__load(attached->object_); error != 0) {
    whyNot = describeLibbpfFailure(std::string("cannot load the eBPF program ") + name, -error);
    return nullptr;
  }
  if (!beforeAttach(*attached, whyNot)) return nullptr;
  bpf_program* program = nullptr;
  // If one program fails to attach, the links already made are destroyed with the object on
  // return.
  bpf_object__for_each_program(program, attached->object_) {
    bpf_link* link = bpf_program__attach_cgroup(program, cgroup.get());
    if (link == nullptr) {
      whyNot = describeLibbpfFailure(
          std::string("cannot attach ") + bpf_program__name(program) + " to " + *root, errno);
      return nullptr;
    }
    attached->links_.push_back(link);
  }
  return attached;
}

AttachedBpfObject::~AttachedBpfObject() {
  // Links first: the programs stop running before their maps go.
  for (bpf_link* link : links_) bpf_link__destroy(link);
  if (object_ != nullptr) bpf_object__close(object_);
}

// The descriptor belongs to the object, so callers must not close it, and it is invalid once the
// object is destroyed.
int AttachedBpfObject::mapFd(const char* name) const {
  const bpf_map* map = bpf_object__find_map_by_name(object_, name);
  return map == nullptr ? -1 : bpf_map__fd(map);
}

}  // namespace platform

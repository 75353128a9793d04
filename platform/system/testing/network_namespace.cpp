/*
 * Helpers for tests that need kernel networking. runInNewNetworkNamespace moves a fresh thread
 * into a new network namespace and brings its loopback up. It runs the body only after both steps
 * succeed. missingKernelPrivileges reads the effective capability set so a test can skip with a
 * reason.
 */
#include "platform/system/testing/network_namespace.h"

#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/foundation/unique_fd.h"

namespace platform::testing {

std::optional<std::string> runInNewNetworkNamespace(const std::function<void()>& body) {
  std::optional<std::string> whyNot;
  // A separate thread keeps the caller's own namespace unchanged. `whyNot` is written on that
  // thread and read only after join, and the join orders those accesses.
  std::thread thread([&] {
    // unshare changes the namespace of this thread only.
    if (::unshare(CLONE_NEWNET) != 0) {
      whyNot = std::string("cannot make a network namespace: ") + std::strerror(errno);
      return;
    }
    whyNot = bringLoopbackUp();
    if (!whyNot) body();
  });
  thread.join();
  return whyNot;
}

std::optional<std::string> bringLoopbackUp() {
  const UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  // The request starts zeroed and at most IFNAMSIZ-1 bytes are copied, so the name stays
  // terminated.
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // SIOCSIFFLAGS sets the whole flag word, so every wanted flag is given here.
  request.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
  if (!probe.valid() || ::ioctl(probe.get(), SIOCSIFFLAGS, &request) != 0) {
    return std::string("cannot bring the loopback up: ") + std::strerror(errno);
  }
  return std::nullopt;
}

std::optional<std::string> missingKernelPrivileges() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  // Version 3 spans two 32-bit words. Capability n sits in word n/32 at bit n%32, so CAP_BPF (39)
  // is word 1, bit 7.
  if (::syscall(SYS_capget, &header, data) != 0) return "cannot read this process's capabilities";
  const auto has = [&](int capability) {
    const auto bit = static_cast<unsigned>(capability);
    return (data[bit / 32].effective & (1U << (bit % 32))) != 0;
  };
  if (!has(CAP_NET_ADMIN) || !has(CAP_BPF) || !has(CAP_SYS_ADMIN)) {
    return "needs CAP_NET_ADMIN, CAP_BPF and CAP_SYS_ADMIN (run as root) to load the eBPF program "
           "and make a network namespace";
  }
  return std::nullopt;
}

}  // namespace platform::testing

#pragma once

#include <functional>
#include <optional>
#include <string>

namespace platform::testing {

// Runs `body` on a thread of its own in a new network namespace with its loopback up, and waits
// for it. Sockets the thread makes, threads it starts and processes it forks live in that
// namespace; the namespace goes when they are all gone, also when the test is killed. Returns
// why not when no namespace can be made (it needs CAP_SYS_ADMIN); `body` then does not run.
std::optional<std::string> runInNewNetworkNamespace(const std::function<void()>& body);

// Brings the loopback of the calling thread's network namespace up; why not on failure.
std::optional<std::string> bringLoopbackUp();

// Whether this process has the privileges the kernel flow source needs (CAP_NET_ADMIN, CAP_BPF
// and, to make a namespace, CAP_SYS_ADMIN); the reason when not.
std::optional<std::string> missingKernelPrivileges();

}  // namespace platform::testing

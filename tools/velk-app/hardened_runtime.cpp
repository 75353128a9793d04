#include "tools/velk-app/hardened_runtime.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/xpc/unix_socket.h"

namespace velk::tools {

void stopBeingDumpableWhereStillCheckable() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return;
  if ((data[CAP_TO_INDEX(CAP_SYS_PTRACE)].effective & CAP_TO_MASK(CAP_SYS_PTRACE)) != 0) {
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  }
}

bool servedByOwnUser(const std::string& service) {
  const auto path =
      platform::xpc::servicePath(platform::xpc::runtimeDirectory(), service);
  struct stat socket {};
  return path.ok() && ::lstat(path.value->c_str(), &socket) == 0 && S_ISSOCK(socket.st_mode) &&
         socket.st_uid == ::getuid() && ::getuid() != 0;
}

bool leaveHardenedRuntime() {
  const uid_t user = ::getuid();
  const gid_t group = ::getgid();
  if (user == 0 || (::geteuid() == user && ::getegid() == group)) return true;
  // Group first: changing the user first would take the right to change the group.
  if (::setresgid(group, group, group) != 0 || ::setresuid(user, user, user) != 0) return false;
  // Changing credentials left it not dumpable; what it holds now gives nothing to guard.
  return ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0;
}

}  // namespace velk::tools

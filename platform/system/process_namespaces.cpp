/*
 * Identifies a process's user and PID namespaces by the device and inode of their files under
 * /proc. For this process they are read through /proc/self, for a peer through the folder
 * openProcessFolder opens for its token. Both come from one folder descriptor, so they describe
 * one process.
 */
#include "platform/system/process_namespaces.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/foundation/unique_fd.h"
#include "platform/system/libproc.h"

namespace platform {
namespace {

std::optional<NamespaceIdentity> namespaceAt(int folder, const char* name) {
  struct stat file {};
  // fstatat with flags 0 follows the ns link, so the identity is the namespace's, not the link's.
  if (::fstatat(folder, name, &file, 0) != 0) return std::nullopt;
  return NamespaceIdentity{static_cast<std::uint64_t>(file.st_dev),
                           static_cast<std::uint64_t>(file.st_ino)};
}

std::optional<ProcessNamespaces> namespacesIn(int folder) {
  const auto user = namespaceAt(folder, "ns/user");
  const auto pid = namespaceAt(folder, "ns/pid");
  if (!user || !pid) return std::nullopt;
  return ProcessNamespaces{*user, *pid};
}

}  // namespace

std::optional<ProcessNamespaces> ownNamespaces() {
  const UniqueFd self(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!self.valid()) return std::nullopt;
  return namespacesIn(self.get());
}

std::optional<ProcessNamespaces> processNamespaces(const audit_token_t& token) {
  const auto folder = openProcessFolder(token);
  if (!folder) return std::nullopt;
  return namespacesIn(folder->get());
}

}  // namespace platform

// One inventory request of the helper turned into one complete HostInventory: launch items,
// listening sockets or system extensions. A collection either completes with its items or fails
// as a whole: status UNAVAILABLE, a detail code and an empty inventory of the asked kind (the
// inventory member is always set, so the reply tells its kind). Nothing here logs.
//
// Used only from the helper's serial collect queue: tool runs block it, and the inspector it owns
// is not thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "inventory/command_runner.h"
#include "inventory/executable_inspector.h"
#include "platform/foundation/ns_file_manager.h"
#include "platform/system/libproc.h"
#include "platform/system/posix_files.h"
#include "platform/system/user_database.h"
#include "velk/v1/observation.pb.h"

namespace velk::inventory {

inline constexpr const char* kNetstatPath = "/usr/sbin/netstat";
inline constexpr const char* kSystemExtensionsCtlPath = "/usr/bin/systemextensionsctl";

// Detail codes of failed collections.
inline constexpr const char* kHomeDirectoryUnknown = "home_directory_unknown";
inline constexpr const char* kDirectoryUnreadable = "directory_unreadable";
inline constexpr const char* kNetstatFailed = "netstat_failed";
inline constexpr const char* kNetstatOutputUnparsable = "netstat_output_unparsable";
inline constexpr const char* kSystemExtensionsCtlFailed = "systemextensionsctl_failed";
inline constexpr const char* kSystemExtensionsCtlOutputUnparsable =
    "systemextensionsctl_output_unparsable";

// Runs a tool to its end: program, arguments, output limit in bytes, time-out in seconds.
using CommandRunner = std::function<CommandResult(
    const std::string& program, const std::vector<std::string>& arguments,
    std::int64_t outputLimit, double timeout)>;

class HelperInventoryCollector {
 public:
  // What the collections reach outside the process. Each must outlive the collector; the
  // defaults are the real system.
  struct Dependencies {
    CommandRunner runCommand;  // empty: the real runner
    const platform::UserDatabase* users = &platform::UserDatabase::system();
    const platform::LibProc* libproc = &platform::LibProc::system();
    const platform::NSFileManager* files = &platform::NSFileManager::defaultManager();
    const platform::PosixFiles* posixFiles = &platform::PosixFiles::system();
  };

  // With a new inspector whose caches start empty; the first over the real system.
  HelperInventoryCollector();
  explicit HelperInventoryCollector(Dependencies dependencies);

  v1::HostInventory collectLaunchItems();
  v1::HostInventory collectListeningSockets();
  v1::HostInventory collectSystemExtensions();

  // Status UNAVAILABLE with `detail`, and `emptyMember` (an empty list message of the asked
  // kind) as the inventory; nothing else set.
  template <typename Member>
  static v1::HostInventory unavailableInventory(Member* (v1::HostInventory::*emptyMember)(),
                                                const std::string& detail) {
    v1::HostInventory inventory;
    inventory.set_status(v1::INVENTORY_STATUS_UNAVAILABLE);
    inventory.set_status_detail(detail);
    (inventory.*emptyMember)();
    return inventory;
  }

  // The path of the process's executable, or nothing when it cannot be had (the process may
  // have exited since the tool listed it).
  std::optional<std::string> executablePathForProcess(std::uint32_t processID) const;

  ExecutableInspector& inspector() { return inspector_; }

 private:
  CommandResult run(const std::string& program, const std::vector<std::string>& arguments) const;

  const Dependencies dependencies_;
  ExecutableInspector inspector_;
};

}  // namespace velk::inventory

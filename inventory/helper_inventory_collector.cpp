/*
 * Builds the helper's launch item, listening socket and system extension inventories through
 * injected system access. Each collect method first gathers all raw data, either by a folder scan
 * or by one or two tool runs through run. Any failure becomes unavailableInventory with a detail
 * code, and only then is a COMPLETE HostInventory filled, in the order the data came. The
 * inspector_ built over the posix files dependency lasts across calls, while the process path
 * cache of collectListeningSockets lives for one call only.
 */
#include "inventory/helper_inventory_collector.h"

#include <algorithm>
#include <array>
#include <map>
#include <string_view>

#include "inventory/launch_directory.h"
#include "inventory/netstat_listening_socket.h"
#include "inventory/system_extension_row.h"
#include "platform/foundation/unicode_text.h"

namespace velk::inventory {
namespace {

// Buffer length for proc_pidpath, passed as both the array size and the size argument so the two
// cannot disagree.
constexpr std::uint32_t kPathBufferSize = 4096;

// A run failed when it gave no output or its tool did not exit with 0.
std::optional<std::string> successfulOutput(const CommandResult& result) {
  // Output with a nonzero status fails, and so does an exit status of 0 without output; the test's
  // exit 1 cases rely on both.
  if (!result.output || result.exitStatus != 0) return std::nullopt;
  return result.output;
}

// Maps the parsed activation to the wire state; other, and any value outside the listed cases,
// falls out of the switch to OTHER.
v1::SystemExtensionState stateFor(SystemExtensionActivation activation) {
  switch (activation) {
    case SystemExtensionActivation::enabled:
      return v1::SYSTEM_EXTENSION_STATE_ENABLED;
    case SystemExtensionActivation::disabled:
      return v1::SYSTEM_EXTENSION_STATE_DISABLED;
    case SystemExtensionActivation::waitingForUser:
      return v1::SYSTEM_EXTENSION_STATE_WAITING_FOR_USER;
    case SystemExtensionActivation::other:
      break;
  }
  return v1::SYSTEM_EXTENSION_STATE_OTHER;
}

}  // namespace

HelperInventoryCollector::HelperInventoryCollector()
    : HelperInventoryCollector(Dependencies{}) {}

// inspector_ is declared after dependencies_, so it is built from the already moved-in posixFiles
// pointer; that pointer must be non-null, and reordering the members would dereference an unset
// one.
HelperInventoryCollector::HelperInventoryCollector(Dependencies dependencies)
    : dependencies_(std::move(dependencies)), inspector_(*dependencies_.posixFiles) {}

CommandResult HelperInventoryCollector::run(const std::string& program,
                                            const std::vector<std::string>& arguments) const {
  // An empty runCommand selects the free runCommand; both get the same output limit and time-out.
  if (dependencies_.runCommand) {
    return dependencies_.runCommand(program, arguments, kCommandOutputLimit, kCommandTimeout);
  }
  return runCommand(program, arguments, kCommandOutputLimit, kCommandTimeout);
}

v1::HostInventory HelperInventoryCollector::collectLaunchItems() {
  const platform::UserDatabase& users = *dependencies_.users;
  const std::optional<platform::Passwd> user = users.getpwuid(users.getuid());
  // No passwd entry and an entry without pw_dir both fail as kHomeDirectoryUnknown before any
  // folder is read.
  if (!user || !user->pw_dir) {
    return unavailableInventory(&v1::HostInventory::mutable_launch_items, kHomeDirectoryUnknown);
  }
  // Joined as stored: an empty home makes the user's folder the global one.
  const std::vector<LaunchDirectory> directories = {
      {platform::decodeUTF8Replacing(*user->pw_dir) + "/Library/LaunchAgents",
       v1::LAUNCH_ITEM_KIND_USER_AGENT},
      {"/Library/LaunchAgents", v1::LAUNCH_ITEM_KIND_GLOBAL_AGENT},
      {"/Library/LaunchDaemons", v1::LAUNCH_ITEM_KIND_DAEMON},
  };
  // A folder that does not exist is skipped, but one that cannot be listed makes the whole scan
  // nullopt, dropping items already read from earlier folders.
  std::optional<std::vector<v1::LaunchItem>> items =
      scanLaunchDirectories(directories, inspector_, *dependencies_.files);
  if (!items) {
    return unavailableInventory(&v1::HostInventory::mutable_launch_items, kDirectoryUnreadable);
  }
  v1::HostInventory inventory;
  inventory.set_status(v1::INVENTORY_STATUS_COMPLETE);
  v1::LaunchItemInventory* list = inventory.mutable_launch_items();
  for (v1::LaunchItem& item : *items) *list->add_items() = std::move(item);
  return inventory;
}

v1::HostInventory HelperInventoryCollector::collectListeningSockets() {
  std::vector<NetstatListeningSocket> listeners;
  // tcp runs before udp, and a failure of either returns at once, so udp never runs after a failed
  // tcp run and gathered tcp rows are discarded.
  for (const char* protocol : {"tcp", "udp"}) {
    const std::optional<std::string> output =
        successfulOutput(run(kNetstatPath, {"-anvl", "-p", protocol}));
    if (!output) {
      return unavailableInventory(&v1::HostInventory::mutable_listening_sockets, kNetstatFailed);
    }
    std::optional<std::vector<NetstatListeningSocket>> parsed = parseNetstatListeners(*output);
    if (!parsed) {
      return unavailableInventory(&v1::HostInventory::mutable_listening_sockets,
                                  kNetstatOutputUnparsable);
    }
    listeners.insert(listeners.end(), parsed->begin(), parsed->end());
  }

  // Per collection: each process is looked up once, failures included.
  std::map<std::uint32_t, std::optional<std::string>> pathsByProcess;
  v1::HostInventory inventory;
  inventory.set_status(v1::INVENTORY_STATUS_COMPLETE);
  v1::ListeningSocketInventory* sockets = inventory.mutable_listening_sockets();
  for (const NetstatListeningSocket& listener : listeners) {
    v1::ListeningSocket* socket = sockets->add_sockets();
    socket->set_process_id(listener.processID);
    socket->set_transport_protocol(listener.transport == NetstatListeningSocket::Transport::tcp
                                       ? v1::TRANSPORT_PROTOCOL_TCP
                                       : v1::TRANSPORT_PROTOCOL_UDP);
    socket->set_local_address(listener.localAddress);
    socket->set_local_port(listener.localPort);
    auto known = pathsByProcess.find(listener.processID);
    // The first socket of a process stores its lookup result, even nullopt; for example process
    // 412, listed four times over both runs, costs one proc_pidpath call.
    if (known == pathsByProcess.end()) {
      known = pathsByProcess.emplace(listener.processID, executablePathForProcess(listener.processID))
                  .first;
    }
    // A process whose path could not be found keeps its socket but leaves executable unset.
    if (known->second) *socket->mutable_executable() = inspector_.facts(*known->second);
  }
  return inventory;
}

v1::HostInventory HelperInventoryCollector::collectSystemExtensions() {
  const std::optional<std::string> output = successfulOutput(run(kSystemExtensionsCtlPath, {"list"}));
  if (!output) {
    return unavailableInventory(&v1::HostInventory::mutable_system_extensions,
                                kSystemExtensionsCtlFailed);
  }
  const std::optional<std::vector<SystemExtensionRow>> rows = parseSystemExtensionList(*output);
  if (!rows) {
    return unavailableInventory(&v1::HostInventory::mutable_system_extensions,
                                kSystemExtensionsCtlOutputUnparsable);
  }
  v1::HostInventory inventory;
  inventory.set_status(v1::INVENTORY_STATUS_COMPLETE);
  v1::SystemExtensionInventory* extensions = inventory.mutable_system_extensions();
  for (const SystemExtensionRow& row : *rows) {
    v1::SystemExtension* extension = extensions->add_extensions();
    extension->set_identifier(row.identifier);
    // A row without a team leaves the field unset rather than empty.
    if (row.teamIdentifier) extension->set_team_identifier(*row.teamIdentifier);
    extension->set_state(stateFor(row.activation));
  }
  return inventory;
}

std::optional<std::string> HelperInventoryCollector::executablePathForProcess(
    std::uint32_t processID) const {
  std::array<char, kPathBufferSize> buffer{};
  // The unsigned process ID is converted to int, so 0xFFFFFFFF reaches libproc as -1.
  const int length =
      dependencies_.libproc->proc_pidpath(static_cast<int>(processID), buffer.data(), kPathBufferSize);
  if (length < 1) return std::nullopt;
  // Clamps the length to the buffer so a result larger than the buffer cannot read past it.
  const auto size = std::min<std::size_t>(static_cast<std::size_t>(length), buffer.size());
  // Bytes that are not valid UTF-8 are replaced rather than rejected, so a path comes back
  // whenever libproc gave a positive length.
  return platform::decodeUTF8Replacing(std::string_view(buffer.data(), size));
}

}  // namespace velk::inventory

/*
 * Runs one inventory request from start to end: it prepares the runtime directory, removes stale
 * helper sockets, binds a listening socket named after this process and starts the helper with it,
 * then connects by that name and sends collectInventory:reply: with the asked kind. Handlers of
 * the connection and of the proxy all finish one shared XPCOutcome, which the main thread waits on
 * until a reply, an error, a stop request, the helper's end or the deadline. A decoded
 * HostInventory is printed, and an incomplete one is also explained on standard error with a hint.
 * The socket must be bound before the helper starts, since the helper inherits it.
 */
#include "tools/velk-app/inventory_client.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <google/protobuf/text_format.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/xpc/protocol_description.h"
#include "platform/xpc/unix_socket.h"
#include "platform/xpc/xpc_connection.h"
#include "tools/velk-app/helper_process.h"
#include "tools/velk-app/signing_advice.h"
#include "tools/velk-app/stop_request.h"
#include "tools/velk-app/xpc_outcome.h"
#include "velk/v1/observation.pb.h"

namespace velk::tools {
namespace {

// Shared by the name runInventory binds and by socketOwner, so that a later run recognises and
// cleans up this run's socket.
constexpr std::string_view kSocketPrefix = "velk-inventory.";

// The application's own declaration of the helper's protocol: same selector, same types.
const platform::XPCProtocolDescription& inventoryHelperProtocol() {
  // Built once, on first call; the selector and value kinds must match the helper's side for the
  // proxy's send to be accepted.
  static const platform::XPCProtocolDescription description{
      "InventoryHelperProtocol",
      {{"collectInventory:reply:", {platform::XPCValueKind::int64}, platform::XPCValueKind::data}}};
  return description;
}

// The process ID in the name of a helper socket this program makes ("velk-inventory.PID"), or in
// the name it binds before renaming ("velk-inventory.PID.PID.new"); nothing for any other name.
std::optional<pid_t> socketOwner(std::string_view name) {
  // Example: "velk-inventory.123" gives 123, "velk-inventory.123.123.new" gives 123, but
  // "velk-inventory.123.456.new" gives nothing because the suffix must repeat the parsed ID.
  if (!name.starts_with(kSocketPrefix)) return std::nullopt;
  name.remove_prefix(kSocketPrefix.size());
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // A name with no digits after the prefix, or with ID 0 or below, is not one of ours.
  if (error != std::errc() || pid <= 0) return std::nullopt;
  const std::string_view rest(end, static_cast<std::size_t>(name.data() + name.size() - end));
  const std::string temporary = "." + std::to_string(pid) + ".new";
  // Empty rest means the plain "PID" form; anything else must be exactly ".PID.new".
  if (!rest.empty() && rest != temporary) return std::nullopt;
  return pid;
}

// Removes the helper sockets of velk-apps that ended without removing their own (killed by
// SIGKILL). A process of another user, or one still running, keeps its file.
void removeSocketsOfEndedApplications(const std::string& directory) {
  std::error_code error;
  // With the error_code constructor an unreadable directory yields no entries instead of throwing,
  // so cleanup simply does nothing.
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    const auto owner = socketOwner(entry.path().filename().native());
    // This process's own socket is skipped, since it is about to be bound again.
    if (!owner || *owner == ::getpid()) continue;
    struct stat status {};
    // lstat keeps a symlink from being followed; only real sockets are considered.
    if (::lstat(entry.path().c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) continue;
    // Only ESRCH removes the file: EPERM means a live process of another user, and a process that
    // reused the ID also keeps it.
    if (::kill(*owner, 0) != 0 && errno == ESRCH) ::unlink(entry.path().c_str());
  }
}

const char* statusName(velk::v1::InventoryStatus status) {
  // The generated name is empty for a value the enum does not declare, for example one from a
  // newer helper.
  const std::string& name = velk::v1::InventoryStatus_Name(status);
  return name.empty() ? "(unknown)" : name.c_str();
}

// Said with every hint that sends a person to the stand-ins.
constexpr std::string_view kStandInsAsRoot =
    "; as root: for an ordinary user the stand-ins' namespace needs a user namespace, in which "
    "root's files show as nobody's, and the helper's peer check then refuses every velk-app";

// What to do about a failed collection, by its detail code, and whether it sends a person to
// the stand-ins.
struct Hint {
  std::string_view text;
  bool standIns = false;
};

// Linear search over a short table; an unknown or absent detail gives a Hint with empty text,
// which the caller treats as no hint.
Hint hintFor(std::string_view detail) {
  static constexpr std::pair<std::string_view, Hint> kHints[] = {
      {"netstat_failed",
       {"velk-inventory runs macOS's /usr/sbin/netstat, which is missing here or failed: on Linux "
        "run velk-app through scripts/with_stand_ins.sh --place build/velk-netstat "
        "/usr/sbin/netstat -- (see the README, \"Using the tools by hand\")",
        true}},
      {"netstat_output_unparsable",
       {"/usr/sbin/netstat here does not print macOS's layout (Linux's netstat prints another): "
        "run velk-app through scripts/with_stand_ins.sh --place build/velk-netstat "
        "/usr/sbin/netstat -- (see the README, \"Using the tools by hand\")",
        true}},
      {"systemextensionsctl_failed",
       {"velk-inventory runs macOS's /usr/bin/systemextensionsctl, which is missing here or "
        "failed: on Linux run velk-app through scripts/with_stand_ins.sh --place "
        "build/velk-systemextensionsctl /usr/bin/systemextensionsctl -- (see the README)",
        true}},
      {"systemextensionsctl_output_unparsable",
       {"/usr/bin/systemextensionsctl here does not print macOS's layout: run velk-app through "
        "scripts/with_stand_ins.sh --place build/velk-systemextensionsctl "
        "/usr/bin/systemextensionsctl -- (see the README)",
        true}},
      {"home_directory_unknown",
       {"the user database names no home folder for this user, so ~/Library/LaunchAgents "
        "cannot be found"}},
      {"directory_unreadable",
       {"a launch-item folder (~/Library/LaunchAgents, /Library/LaunchAgents or "
        "/Library/LaunchDaemons) exists but cannot be read"}},
  };
  for (const auto& [code, hint] : kHints) {
    if (code == detail) return hint;
  }
  return {};
}

}  // namespace

std::optional<std::int64_t> inventoryKindFromText(std::string_view text) {
  // Case-sensitive: "LaunchItems", "0" or "4" give nothing; each name and its digit map to the
  // same number.
  static constexpr std::pair<std::string_view, std::int64_t> kKinds[] = {
      {"launchItems", 1}, {"listeningSockets", 2}, {"systemExtensions", 3},
      {"1", 1}, {"2", 2}, {"3", 3}};
  for (const auto& [name, value] : kKinds) {
    if (text == name) return value;
  }
  return std::nullopt;
}

int runInventory(const InventoryRun& run) {
  const std::string directory = platform::xpc::runtimeDirectory();
  // Includes the process ID so concurrent velk-apps never share a socket and
  // removeSocketsOfEndedApplications can find the owner.
  const std::string name = std::string(kSocketPrefix) + std::to_string(::getpid());
  const auto path = platform::xpc::servicePath(directory, name);
  // The directory error is checked first; only when the directory is usable does a bad service
  // path's own error get printed.
  if (const int error = platform::xpc::prepareRuntimeDirectory(directory); error != 0 || !path.ok()) {
    std::fprintf(stderr, "velk-app: no usable runtime directory %s: %s\n", directory.c_str(),
                 error == EPERM ? "it must be a folder of this user or root that no one else "
                                  "may write (set VELK_RUNTIME_DIR to another)"
                 : error != 0   ? std::strerror(error)
                                : std::strerror(path.error));
    return kInventoryCannotStart;
  }
  // Done before binding so stale files of ended runs do not pile up in the shared directory.
  removeSocketsOfEndedApplications(directory);
  platform::xpc::SocketFile bound;
  auto listening = platform::xpc::listenAt(*path.value, &bound);
  if (!listening.ok()) {
    std::fprintf(stderr, "velk-app: cannot listen at %s: %s\n", path.value->c_str(),
                 std::strerror(listening.error));
    return kInventoryCannotStart;
  }
  // Declared before the helper so that, destroyed in reverse order, the helper is stopped and
  // reaped before the socket path is removed.
  struct RemovePath {
    const platform::xpc::SocketFile& bound;
    const std::string& path;
    ~RemovePath() { platform::xpc::removeListeningPath(bound, path); }
  } removePath{bound, *path.value};

  HelperProcess helper(run.helperPath, listening.value->get());
  if (!helper.started()) {
    for (const std::string& advice : signingAdvice(run.self, run.helperPath)) {
      std::fprintf(stderr, "velk-app: %s\n", advice.c_str());
    }
    return kInventoryCannotStart;
  }

  auto connection = platform::NSXPCConnection::initWithMachServiceName(name);
  connection->setRemoteObjectInterface(
      platform::NSXPCInterface::interfaceWithProtocol(inventoryHelperProtocol()));
  // Shared because every handler captures a copy, which keeps the outcome alive for a handler that
  // runs after this function returns.
  auto outcome = std::make_shared<XPCOutcome>();
  connection->setInterruptionHandler([outcome] {
    outcome->finishWithError("the helper closed the connection");
  });
  connection->setInvalidationHandler([outcome] {
    outcome->finishWithError("the connection to the helper is invalid");
  });
  connection->resume();
  auto proxy = connection->remoteObjectProxyWithErrorHandler([outcome](const platform::NSError& error) {
    outcome->finishWithError(describeError(error));
  });
  proxy.send("collectInventory:reply:", {run.kind},
              [outcome](const platform::XPCValue& value) { outcome->finishWithReply(value); });

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(run.timeoutSeconds);
  // Waiting goes on only while no stop was asked and the helper still runs; running() reaps an
  // ended helper and reports how it ended once.
  const bool answered =
      outcome->wait(deadline, [&helper] { return !stopRequested() && helper.running(); });
  // Invalidated before the outcome is read, so no further reply is awaited; the lock then keeps
  // handler threads from changing reply or error during the checks below.
  connection->invalidate();
  std::lock_guard guard(outcome->lock);
  if (!answered || outcome->error) {
    if (stopRequested()) return kInventoryNoReply;  // asked to stop: nothing to advise
    std::string why;
    if (outcome->error) {
      why = *outcome->error;
    } else if (!helper.running()) {
      why = "the helper ended before it replied";
    } else {
      why = "no reply within " + std::to_string(run.timeoutSeconds) +
            " seconds (--timeout SECONDS waits longer)";
    }
    std::fprintf(stderr, "velk-app: no inventory: %s\n", why.c_str());
    for (const std::string& advice : signingAdvice(run.self, run.helperPath)) {
      std::fprintf(stderr, "velk-app: %s\n", advice.c_str());
    }
    return kInventoryNoReply;
  }
  const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&*outcome->reply);
  velk::v1::HostInventory inventory;
  // An empty reply counts as a failure even though an empty message would parse as a valid
  // HostInventory.
  if (bytes == nullptr || bytes->empty() ||
      !inventory.ParseFromArray(bytes->data(), static_cast<int>(bytes->size()))) {
    std::fprintf(stderr, "velk-app: empty or undecodable reply\n");
    return kInventoryEmptyReply;
  }
  std::string text;
  // JSON is one line tagged "inventory"; text spreads the inventory over several lines.
  if (run.format == OutputFormat::kJson) {
    text = messageLine(run.format, {"inventory", "inventory"}, inventory) + "\n";
  } else {
    text = multiLineText(inventory);
  }
  // Written whole, the inventory is no longer cut short by its reader going away.
  if (writeOutput(text)) ignoreLaterStops();
  // The inventory is already printed, but an incomplete one still gets exit status 5 with its
  // status, detail and any hint.
  if (inventory.status() != velk::v1::INVENTORY_STATUS_COMPLETE) {
    std::fprintf(stderr, "velk-app: inventory %s%s%s\n", statusName(inventory.status()),
                 inventory.has_status_detail() ? ": " : "",
                 inventory.has_status_detail() ? inventory.status_detail().c_str() : "");
    if (const Hint hint = hintFor(inventory.status_detail()); !hint.text.empty()) {
      const std::string_view more = hint.standIns ? kStandInsAsRoot : std::string_view();
      std::fprintf(stderr, "velk-app: %.*s%.*s\n", static_cast<int>(hint.text.size()),
                   hint.text.data(), static_cast<int>(more.size()), more.data());
    }
    return kInventoryNotComplete;
  }
  return kInventoryComplete;
}

}  // namespace velk::tools

#include "tools/velk-app/inventory_client.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <google/protobuf/text_format.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/xpc/protocol_description.h"
#include "platform/xpc/unix_socket.h"
#include "platform/xpc/xpc_connection.h"
#include "tools/velk-app/signing_advice.h"
#include "tools/velk-app/xpc_outcome.h"
#include "velk/v1/observation.pb.h"

extern char** environ;

namespace velk::tools {
namespace {

// The application's own declaration of the helper's protocol: same selector, same types.
const platform::XPCProtocolDescription& inventoryHelperProtocol() {
  static const platform::XPCProtocolDescription description{
      "InventoryHelperProtocol",
      {{"collectInventory:reply:", {platform::XPCValueKind::int64}, platform::XPCValueKind::data}}};
  return description;
}

// The helper process; stopped and reaped when this goes.
class HelperProcess {
 public:
  HelperProcess(const std::string& path, int listeningSocket) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, listeningSocket, 3);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      if (!text.starts_with("LISTEN_FDS=") && !text.starts_with("LISTEN_PID=")) {
        environment.push_back(text);
      }
    }
    environment.push_back("LISTEN_FDS=1");
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = path;
    char* argv[] = {program.data(), nullptr};
    const int error = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
      std::fprintf(stderr, "velk-app: cannot start %s: %s\n", path.c_str(), std::strerror(error));
      pid_ = -1;
    }
  }
  ~HelperProcess() {
    if (pid_ <= 0) return;
    if (running()) ::kill(pid_, SIGTERM);
    int status = 0;
    while (!exited_ && ::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Unreaped, the process ID cannot be reused, so the signal in the destructor is safe.
  bool running() {
    if (exited_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      std::fprintf(stderr, "velk-app: the inventory helper ended (status %d)\n", status);
    }
    return !exited_;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

const char* statusName(velk::v1::InventoryStatus status) {
  const std::string& name = velk::v1::InventoryStatus_Name(status);
  return name.empty() ? "(unknown)" : name.c_str();
}

}  // namespace

std::optional<std::int64_t> inventoryKindFromText(std::string_view text) {
  static constexpr std::pair<std::string_view, std::int64_t> kNames[] = {
      {"launchItems", 1}, {"listeningSockets", 2}, {"systemExtensions", 3}};
  for (const auto& [name, value] : kNames) {
    if (text == name) return value;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int runInventory(const InventoryRun& run) {
  const std::string directory = platform::xpc::runtimeDirectory();
  const std::string name = "velk-inventory." + std::to_string(::getpid());
  const auto path = platform::xpc::servicePath(directory, name);
  if (platform::xpc::prepareRuntimeDirectory(directory) != 0 || !path.ok()) {
    std::fprintf(stderr, "velk-app: no usable runtime directory %s\n", directory.c_str());
    return kInventoryCannotStart;
  }
  platform::xpc::SocketFile bound;
  auto listening = platform::xpc::listenAt(*path.value, &bound);
  if (!listening.ok()) {
    std::fprintf(stderr, "velk-app: cannot listen at %s: %s\n", path.value->c_str(),
                 std::strerror(listening.error));
    return kInventoryCannotStart;
  }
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
  const bool answered = outcome->wait(deadline, [&helper] { return helper.running(); });
  connection->invalidate();
  std::lock_guard guard(outcome->lock);
  if (!answered || outcome->error) {
    std::fprintf(stderr, "velk-app: no inventory: %s\n",
                 outcome->error ? outcome->error->c_str() : "no reply");
    for (const std::string& advice : signingAdvice(run.self, run.helperPath)) {
      std::fprintf(stderr, "velk-app: %s\n", advice.c_str());
    }
    return kInventoryNoReply;
  }
  const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&*outcome->reply);
  velk::v1::HostInventory inventory;
  if (bytes == nullptr || bytes->empty() ||
      !inventory.ParseFromArray(bytes->data(), static_cast<int>(bytes->size()))) {
    std::fprintf(stderr, "velk-app: empty or undecodable reply\n");
    return kInventoryEmptyReply;
  }
  if (run.format == OutputFormat::kJson) {
    std::printf("%s\n", messageLine(run.format, {"inventory", "inventory"}, inventory).c_str());
  } else {
    std::string text;
    google::protobuf::TextFormat::PrintToString(inventory, &text);
    std::printf("%s", text.c_str());
  }
  std::fflush(stdout);
  if (inventory.status() != velk::v1::INVENTORY_STATUS_COMPLETE) {
    std::fprintf(stderr, "velk-app: inventory %s%s%s\n", statusName(inventory.status()),
                 inventory.has_status_detail() ? ": " : "",
                 inventory.has_status_detail() ? inventory.status_detail().c_str() : "");
    return kInventoryNotComplete;
  }
  return kInventoryComplete;
}

}  // namespace velk::tools

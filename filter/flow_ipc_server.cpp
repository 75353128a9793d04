/*
 * Runs the extension's XPC side. start listens on the Mach service named in the bundle's
 * Info.plist and accepts only peers that meet a code-signing requirement built for velk-app; each
 * accepted connection exports this server. A peer calls register to become the single registered
 * connection, and it then receives the current drop report; only that connection may apply block
 * lists to the store. publish and publishEnforcementReport send bytes through a new proxy on the
 * registered connection, and delivery errors are logged by two handlers made once in create.
 * connection_ is shared between threads under stateLock_.
 */
#include "filter/flow_ipc_server.h"

#include <optional>
#include <utility>

#include "common/code_signing_requirement.h"
#include "common/flow_protocols.h"
#include "platform/dispatch/no_destructor.h"
#include "platform/foundation/ns_bundle.h"
#include "schema/support/message_codec.h"

namespace velk::filter {
namespace {

// The identifier that the peers' code-signing requirement is built for.
constexpr std::string_view kPeerIdentifier = "velk-app";

// The Info.plist's NetworkExtension / NEMachServiceName, when it is text in a dictionary with
// entries.
std::optional<std::string> machServiceName() {
  const auto extension =
      platform::NSBundle::mainBundle()->objectForInfoDictionaryKey("NetworkExtension");
  if (!extension) return std::nullopt;
  const platform::PropertyList::Dictionary* entries = extension->dictionaryValue();
  // A dictionary with no entries counts as missing, just like a value that is not a dictionary.
  if (entries == nullptr || entries->empty()) return std::nullopt;
  const platform::PropertyList* name = extension->objectForKey("NEMachServiceName");
  // A missing or non-text name also gives no service name.
  if (name == nullptr || name->stringValue() == nullptr) return std::nullopt;
  return *name->stringValue();
}

}  // namespace

// A function-local static is initialised once, even with concurrent first calls. NoDestructor
// keeps the server alive through process exit.
const std::shared_ptr<FlowIPCServer>& FlowIPCServer::shared() {
  static platform::NoDestructor<std::shared_ptr<FlowIPCServer>> server(
      create(&sharedEnforcementPolicyStore));
  return *server;
}

std::shared_ptr<FlowIPCServer> FlowIPCServer::create(StoreAccess store) {
  auto server = std::make_shared<FlowIPCServer>(CreationKey{}, std::move(store));
  // They hold the server weakly and change no state; made once, shared by every proxy.
  const auto handler = [weak = std::weak_ptr<FlowIPCServer>(server)](Payload payload) {
    return std::make_shared<const platform::XPCErrorHandler>(
        [weak, payload](const platform::NSError& error) {
          const auto strong = weak.lock();
          // An error that arrives after the server is gone is ignored.
          if (strong == nullptr) return;
          if (payload == Payload::kEnforcementReport) {
            platform::os_log_error(strong->logger_,
                                   "Failed to publish drop counts: %{public}s#%{public}ld %{private}s",
                                   error.domain, error.code, error.localizedDescription);
          } else {
            platform::os_log_error(
                strong->logger_, "Failed to publish flow metadata: %{public}s#%{public}ld %{private}s",
                error.domain, error.code, error.localizedDescription);
          }
        });
  };
  // Both handlers are set before the server is returned, so send always finds one ready for either
  // payload.
  server->flowEventErrorHandler_ = handler(Payload::kFlowEvent);
  server->reportErrorHandler_ = handler(Payload::kEnforcementReport);
  return server;
}

FlowIPCServer::FlowIPCServer(CreationKey, StoreAccess store)
    : logger_(platform::os_log_create("velk-filter", "IPC")), store_(std::move(store)) {}

void FlowIPCServer::start() {
  // After either failure below, listener_ stays null, so a later call runs these checks again.
  if (listener_ != nullptr) return;
  const std::optional<std::string> name = machServiceName();
  if (!name) {
    platform::os_log_fault(logger_, "NEMachServiceName is missing");
    return;
  }
  auto listener = platform::NSXPCListener::initWithMachServiceName(*name);
  const std::optional<std::string> requirement = codeSigningRequirement(kPeerIdentifier);
  if (!requirement) {
    platform::os_log_fault(logger_, "Cannot authenticate IPC without a signed Team identity");
    return;  // the listener goes without ever having been resumed
  }
  listener->setConnectionCodeSigningRequirement(*requirement);
  // shared_from_this requires the server to be owned by a shared_ptr, which create guarantees.
  listener->setDelegate(shared_from_this());
  listener->resume();
  listener_ = std::move(listener);
  platform::os_log_info(logger_, "Flow metadata XPC listener started");
}

bool FlowIPCServer::isListening() const { return listener_ != nullptr; }

bool FlowIPCServer::hasRegisteredConnectionForTesting() {
  return registeredConnection() != nullptr;
}

bool FlowIPCServer::listenerShouldAcceptNewConnection(
    platform::NSXPCListener& /*listener*/,
    const std::shared_ptr<platform::NSXPCConnection>& newConnection) {
  // Every connection that reaches here is accepted. The listener has already checked the peer
  // against the signing requirement, and registration is a separate call.
  newConnection->setExportedInterface(
      platform::NSXPCInterface::interfaceWithProtocol(FlowProviderCommunication()));
  newConnection->setExportedObject(shared_from_this());
  newConnection->setRemoteObjectInterface(
      platform::NSXPCInterface::interfaceWithProtocol(FlowAppCommunication()));
  // Weak on both sides: the connection holds its handlers, and the server holds the connection
  // while it is registered.
  const auto ended = [server = weak_from_this(),
                      connection = std::weak_ptr<platform::NSXPCConnection>(newConnection)] {
    const auto strongServer = server.lock();
    const auto strongConnection = connection.lock();
    if (strongServer != nullptr && strongConnection != nullptr) {
      strongServer->clearConnection(strongConnection);
    }
  };
  newConnection->setInvalidationHandler(ended);
  newConnection->setInterruptionHandler(ended);
  newConnection->resume();
  return true;
}

void FlowIPCServer::invoke(const std::string& selector,
                           const std::vector<platform::XPCValue>& arguments,
                           platform::XPCReplyBlock reply) {
  // Wraps the XPC reply block as a bool callback for the two handlers.
  const auto replyBool = [&reply](bool value) { reply(value); };
  // Any other selector, or an apply call without exactly one byte-array argument, gets no reply.
  if (selector == kRegisterSelector) {
    registerConnection(replyBool);
  } else if (selector == kApplyEnforcementPolicySelector && arguments.size() == 1 &&
             std::holds_alternative<std::vector<std::uint8_t>>(arguments[0])) {
    applyEnforcementPolicy(std::get<std::vector<std::uint8_t>>(arguments[0]), replyBool);
  }
}

void FlowIPCServer::registerConnection(const std::function<void(bool)>& reply) {
  std::shared_ptr<platform::NSXPCConnection> current =
      platform::NSXPCConnection::currentConnection();
  // There is no current connection outside an XPC call, so registration is refused.
  if (current == nullptr) {
    reply(false);
    return;
  }
  std::shared_ptr<platform::NSXPCConnection> old;
  {
    const platform::NSLock::Guard guard(stateLock_);
    // Swaps under the lock. invalidate is called after the lock is released because the
    // invalidation handler takes the same lock through clearConnection.
    old = std::exchange(connection_, current);
  }
  // Its invalidation handler then finds it no longer registered and changes nothing.
  if (old != nullptr && old != current) old->invalidate();
  platform::os_log_info(logger_, "Container app registered for flow metadata");
  // The drop report goes out after the YES reply; when the store has no report, nothing is sent.
  reply(true);
  if (const auto report = store_().reportData()) publishEnforcementReport(*report);
}

void FlowIPCServer::applyEnforcementPolicy(std::span<const std::uint8_t> policy,
                                           const std::function<void(bool)>& reply) {
  const std::shared_ptr<platform::NSXPCConnection> registered = registeredConnection();
  const std::shared_ptr<platform::NSXPCConnection> current =
      platform::NSXPCConnection::currentConnection();
  // Before any registration, or from any other connection, the call is refused and the store is
  // left untouched.
  if (current == nullptr || current != registered) {
    reply(false);
    return;
  }
  // Replies with the store's own result for applying the block list.
  reply(store_().apply(policy));
}

void FlowIPCServer::clearConnection(const std::shared_ptr<platform::NSXPCConnection>& connection) {
  const platform::NSLock::Guard guard(stateLock_);
  // Comparing pointers means the end of an older connection leaves a newer registration in place.
  if (connection_ != nullptr && connection_ == connection) connection_.reset();
}

void FlowIPCServer::publish(const velk::macos::v1::CapturedFlowEvent& event) {
  // If encoding fails, the event is dropped.
  std::optional<std::vector<std::uint8_t>> bytes = velk::schema::encode(event);
  if (!bytes) return;
  send(std::move(*bytes), Payload::kFlowEvent);
}

void FlowIPCServer::publishEnforcementReport(std::span<const std::uint8_t> report) {
  // Checked before the copy so an oversized report is never copied; send checks the size again.
  if (report.size() > kMaxPayloadBytes) return;
  send(std::vector<std::uint8_t>(report.begin(), report.end()), Payload::kEnforcementReport);
}

void FlowIPCServer::send(std::vector<std::uint8_t> bytes, Payload payload) {
  // The cap is kMaxPayloadBytes, 1048576 bytes; anything longer is dropped.
  if (bytes.size() > kMaxPayloadBytes) return;
  // A snapshot taken under the lock. The local shared_ptr keeps the connection alive for this send
  // even if it is cleared meanwhile.
  const std::shared_ptr<platform::NSXPCConnection> connection = registeredConnection();
  if (connection == nullptr) return;
  // A new proxy for every message, as cheap as a few reference counts: the error handlers are
  // made once.
  const auto proxy = connection->remoteObjectProxyWithErrorHandler(
      payload == Payload::kFlowEvent ? flowEventErrorHandler_ : reportErrorHandler_);
  // A proxy that does not conform to the app protocol receives nothing.
  if (!proxy.conformsToProtocol(FlowAppCommunication().name)) return;
  const std::string_view selector = payload == Payload::kFlowEvent
                                        ? kReceiveFlowEventSelector
                                        : kReceiveEnforcementReportSelector;
  const platform::XPCValue argument(std::move(bytes));
  proxy.send(selector, std::span<const platform::XPCValue>(&argument, 1));
}

// Returns a copy taken under the lock, so callers never read connection_ directly.
std::shared_ptr<platform::NSXPCConnection> FlowIPCServer::registeredConnection() {
  const platform::NSLock::Guard guard(stateLock_);
  return connection_;
}

EnforcementPolicyStore& sharedEnforcementPolicyStore() {
  // Initialised once. The publisher looks up FlowIPCServer::shared() only when a report is
  // published, and create only stores its StoreAccess, so neither static needs the other while it
  // is being built.
  static EnforcementPolicyStore& store = []() -> EnforcementPolicyStore& {
    const std::shared_ptr<EnforcementPolicyStore>& created = EnforcementPolicyStore::shared();
    created->setReportPublisher([](std::span<const std::uint8_t> report) {
      FlowIPCServer::shared()->publishEnforcementReport(report);
    });
    return *created;
  }();
  return store;
}

}  // namespace velk::filter

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "filter/enforcement_policy_store.h"
#include "platform/foundation/ns_error.h"
#include "platform/foundation/ns_lock.h"
#include "platform/log/os_log.h"
#include "platform/xpc/xpc_connection.h"
#include "platform/xpc/xpc_listener.h"
#include "velk/macos/v1/capture.pb.h"

namespace velk::filter {

// The filter's XPC server: serves the Mach service named in the Info.plist to peers signed as
// the container application by the own team, keeps the one connection that last registered, hands
// it block lists for the store, and sends it flow events and drop reports. Nothing is queued or
// sent again here: what cannot be sent at once is dropped. Every method may be called from any
// thread.
class FlowIPCServer final : public platform::NSXPCListenerDelegate,
                            public platform::NSXPCExportedObject,
                            public std::enable_shared_from_this<FlowIPCServer> {
 public:
  // An encoded event or report longer than this is never sent.
  static constexpr std::size_t kMaxPayloadBytes = 1048576;

  using StoreAccess = std::function<EnforcementPolicyStore&()>;

  // The process's server, created on first use; never released.
  static const std::shared_ptr<FlowIPCServer>& shared();

  // A server whose block lists and reports come from `store`, taken only when first needed.
  static std::shared_ptr<FlowIPCServer> create(StoreAccess store);

  // Listens once; a missing service name or own team identity leaves the process without IPC
  // for good (logged as a fault). Later calls do nothing.
  void start();

  bool listenerShouldAcceptNewConnection(
      platform::NSXPCListener& listener,
      const std::shared_ptr<platform::NSXPCConnection>& newConnection) override;
  void invoke(const std::string& selector, const std::vector<platform::XPCValue>& arguments,
              platform::XPCReplyBlock reply) override;

  // register: makes the calling connection the registered one (invalidating a previous other
  // one), replies YES and sends it the current drop report. Outside an XPC call, replies NO.
  void registerConnection(const std::function<void(bool)>& reply);
  // Applies the block list only for the registered connection; replies NO for any other caller.
  void applyEnforcementPolicy(std::span<const std::uint8_t> policy,
                              const std::function<void(bool)>& reply);
  // Ends the registration of `connection` if it is the registered one.
  void clearConnection(const std::shared_ptr<platform::NSXPCConnection>& connection);

  // Encode and send to the registered connection, synchronously on the caller's thread; only the
  // delivery is asynchronous. Dropped without a log when too large or nobody is registered.
  void publish(const velk::macos::v1::CapturedFlowEvent& event);
  void publishEnforcementReport(std::span<const std::uint8_t> report);

  bool isListening() const;
  // Whether a connection is registered now; lets a test wait for a connection's handlers.
  bool hasRegisteredConnectionForTesting();

  struct CreationKey {};  // only create() constructs
  FlowIPCServer(CreationKey, StoreAccess store);

 private:
  enum class Payload { kFlowEvent, kEnforcementReport };
  void send(std::vector<std::uint8_t> bytes, Payload payload);
  std::shared_ptr<platform::NSXPCConnection> registeredConnection();

  const platform::os_log_t logger_;
  const StoreAccess store_;
  std::shared_ptr<platform::NSXPCListener> listener_;  // written once, by start on the main thread
  mutable platform::NSLock stateLock_;
  std::shared_ptr<platform::NSXPCConnection> connection_;  // guarded by stateLock_
  // Set by create(), read-only after.
  std::shared_ptr<const platform::XPCErrorHandler> flowEventErrorHandler_;
  std::shared_ptr<const platform::XPCErrorHandler> reportErrorHandler_;
};

// The process's block-list store, wired on first use to send its reports through
// FlowIPCServer::shared(). What the provider and the server use outside of tests.
EnforcementPolicyStore& sharedEnforcementPolicyStore();

}  // namespace velk::filter

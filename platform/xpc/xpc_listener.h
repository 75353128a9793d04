#pragma once

// NSXPCListener: accepts peers on a Unix-domain socket and turns each into an NSXPCConnection.
//
// A Mach service listener binds the socket named after the service in the runtime directory on
// resume(); the service listener of an XPC service serves the listening socket the process was
// started with (descriptor 3, LISTEN_FDS=1) and its resume() never returns. For each peer that
// connects: when a connection requirement is set, a peer that does not satisfy it is disconnected
// and never shown to the delegate; otherwise the delegate is asked, on the listener's queue,
// whether to accept the new (suspended) connection. A refused connection is invalidated.
// Peers are checked off the accepting thread, a few at a time (dispatchPeerAdmission), so that a
// slow check delays no other peer's accept; at most kMaxPeersInCheck are being admitted (checked, shown to
// the delegate, checked against the connection's own requirement and greeted), and while that
// many are the listener leaves further peers in the kernel's backlog. A greeted peer waits for
// its hello at no thread's cost (see NSXPCConnection). A peer that hung up before its check is
// not logged as refused.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/unique_fd.h"
#include "platform/xpc/unix_socket.h"
#include "platform/xpc/xpc_connection.h"

namespace platform {

class NSXPCListener;

class NSXPCListenerDelegate {
 public:
  virtual ~NSXPCListenerDelegate() = default;
  // Configure and resume `newConnection` and answer true to accept it; false refuses it.
  virtual bool listenerShouldAcceptNewConnection(NSXPCListener& listener,
                                                 const std::shared_ptr<NSXPCConnection>& newConnection) = 0;
};

class NSXPCListener : public std::enable_shared_from_this<NSXPCListener> {
 public:
  static std::shared_ptr<NSXPCListener> initWithMachServiceName(std::string name);
  // The process's one service listener.
  static std::shared_ptr<NSXPCListener> serviceListener();

  // Held strongly until the listener is invalidated.
  void setDelegate(std::shared_ptr<NSXPCListenerDelegate> delegate);
  // Checked for every peer before the delegate sees it, and again before each of its messages.
  void setConnectionCodeSigningRequirement(std::string requirement);

  // Starts accepting. A Mach service listener whose socket cannot be made logs an error and
  // accepts nothing. The service listener then serves the main queue for the rest of the
  // process; without a handed-over socket the process cannot serve and exits with a failure.
  void resume();
  // Stops accepting and removes the service's socket name; accepted connections go on.
  void invalidate();

  const std::string& serviceName() const { return serviceName_; }

  struct Passkey {
    explicit Passkey() = default;
  };
  NSXPCListener(Passkey, std::string serviceName, bool isServiceListener);

 private:
  struct Admission;
  void acceptLoop();
  // Checks one accepted peer and shows it to the delegate when it passes.
  void admit(UniqueFd socket, std::string requirement, std::shared_ptr<Admission> admission);

  static constexpr std::size_t kMaxPeersInCheck = 64;

  const std::string serviceName_;
  const bool isServiceListener_;
  const dispatch_queue_t queue_;

  mutable std::mutex lock_;
  bool resumed_ = false;                              // guarded by lock_
  bool invalidated_ = false;                          // guarded by lock_
  UniqueFd socket_;                                   // guarded by lock_ until the accept loop starts
  std::string path_;                                  // guarded by lock_: the name we bound
  xpc::SocketFile boundFile_;                         // guarded by lock_: the file at that name
  std::shared_ptr<NSXPCListenerDelegate> delegate_;   // guarded by lock_
  std::string requirement_;                           // guarded by lock_: empty, none
  std::size_t peersInCheck_ = 0;                      // guarded by lock_: being admitted
  std::condition_variable checkDone_;                 // peersInCheck_ fell
};

}  // namespace platform

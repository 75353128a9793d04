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
// slow check delays no other peer's accept. Accepted peers wait for their check in a queue per
// user (by effective user ID, as the kernel recorded it at connect), taken in turn, one user after
// another, so that a user's flood delays another user's peer by one check per flooding user, not
// by the whole flood; at most kMaxPeersWaitingForCheck wait, and past that the user holding the
// most gives way (its oldest ends unchecked). At most kMaxPeersInCheck are being admitted (checked,
// shown to the delegate, checked against the connection's own requirement and greeted); while
// that many are, the queue waits. A greeted peer waits for its hello at no thread's cost (see
// NSXPCConnection). A peer that closed its connection before its check is not logged as refused.

#include <sys/types.h>

#include <deque>
#include <map>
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
  struct Waiting {
    UniqueFd socket;
    pid_t pid = 0;
  };
  void acceptLoop();
  // Queues an accepted peer for its check, making room by the rule above.
  void enqueue(UniqueFd socket);
  // Takes the next waiting peer, the users in turn, and admits it; while peers wait and room
  // remains, another such job follows. One job per kConcurrentPeerChecks thread at most.
  void admitNext();
  // Starts a job of admitNext when peers wait, room remains and fewer jobs run than threads.
  // REQUIRES: lock_ held.
  void startAdmittingLocked();
  // Checks one accepted peer and shows it to the delegate when it passes.
  void admit(UniqueFd socket, std::string requirement, std::shared_ptr<Admission> admission);

  static constexpr std::size_t kMaxPeersInCheck = 64;
  static constexpr std::size_t kMaxPeersWaitingForCheck = 64;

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
  std::map<uid_t, std::deque<Waiting>> waiting_;      // guarded by lock_: oldest first
  std::size_t waitingCount_ = 0;                      // guarded by lock_
  uid_t lastAdmittedUser_ = 0;                        // guarded by lock_: whose turn came last
  std::size_t admittingJobs_ = 0;                     // guarded by lock_
};

}  // namespace platform

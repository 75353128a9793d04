/*
 * Runs the listening side of the XPC transport. resume() gets a listening socket and starts a
 * detached accept thread. Each accepted socket is filed under its peer's user ID, and admission
 * jobs take peers from those queues in turn, check them, wrap them in connections and ask the
 * delegate on the serial queue. The counts waitingCount_, peersInCheck_ and admittingJobs_ are
 * shared under lock_ and bound the outstanding work. An Admission holds one in-check slot and
 * frees it, possibly starting the next job, when destroyed. invalidate() drops waiting peers and
 * shuts the socket; the accept loop returns once acceptOn next returns.
 */
#include "platform/xpc/xpc_listener.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/dispatch/no_destructor.h"
#include "platform/log/os_log.h"
#include "platform/xpc/unix_socket.h"
#include "platform/xpc/xpc_peer_validator.h"

namespace platform {
namespace {

// Created on first use; a function-local static is initialised once even when several threads log
// at the same moment.
const os_log_t& listenerLog() {
  static const os_log_t log = os_log_create("velk.platform", "xpc");
  return log;
}

}  // namespace

// The queue label gains the service name when there is one: "demo" gives "velk.xpc.listener.demo",
// and the service listener gets just "velk.xpc.listener". This relies on serviceName_ being
// declared before queue_. The queue is serial, so delegate questions are asked one at a time.
NSXPCListener::NSXPCListener(Passkey, std::string serviceName, bool isServiceListener)
    : serviceName_(std::move(serviceName)),
      isServiceListener_(isServiceListener),
      queue_(dispatch_queue_create("velk.xpc.listener" +
                                       (serviceName_.empty() ? std::string() : "." + serviceName_),
                                   DISPATCH_QUEUE_SERIAL)) {}

std::shared_ptr<NSXPCListener> NSXPCListener::initWithMachServiceName(std::string name) {
  return std::make_shared<NSXPCListener>(Passkey(), std::move(name), false);
}

std::shared_ptr<NSXPCListener> NSXPCListener::serviceListener() {
  // Every call returns the same listener, built on the first call with an empty name and the
  // service flag set.
  static NoDestructor<std::shared_ptr<NSXPCListener>> shared(
      std::make_shared<NSXPCListener>(Passkey(), std::string(), true));
  return *shared;
}

void NSXPCListener::setDelegate(std::shared_ptr<NSXPCListenerDelegate> delegate) {
  std::lock_guard guard(lock_);
  delegate_ = std::move(delegate);
}

void NSXPCListener::setConnectionCodeSigningRequirement(std::string requirement) {
  std::lock_guard guard(lock_);
  requirement_ = std::move(requirement);
}

void NSXPCListener::resume() {
  {
    std::lock_guard guard(lock_);
    // Only the first resume does anything, and none does after invalidate. resumed_ is set before
    // the socket is made, so a listener whose socket fails stays resumed and later calls do
    // nothing.
    if (resumed_ || invalidated_) return;
    resumed_ = true;
    if (isServiceListener_) {
      auto inherited = xpc::takeInheritedListeningSocket();
      if (!inherited) {
        os_log_fault(listenerLog(), "No listening socket was handed to this service (LISTEN_FDS)");
        std::exit(EXIT_FAILURE);
      }
      socket_ = std::move(*inherited.value);
    } else {
      const std::string directory = xpc::runtimeDirectory();
      int error = xpc::prepareRuntimeDirectory(directory);
      auto path = xpc::servicePath(directory, serviceName_);
      // The first failure wins: a directory error is kept over a path error, and listenAt is not
      // tried after either.
      if (error == 0 && !path) error = path.error;
      auto listening = error == 0 ? xpc::listenAt(*path.value, &boundFile_)
                                  : SysResult<UniqueFd>::failure(error);
      if (!listening) {
        os_log_error(listenerLog(), "Cannot listen for service %{public}s in %{public}s: %{public}s",
                     serviceName_, directory, std::string(std::strerror(listening.error)));
        return;
      }
      socket_ = std::move(*listening.value);
      path_ = *path.value;
    }
  }
  // The accept loop keeps the listener alive until it is invalidated, as the XPC machinery does.
  std::thread([self = shared_from_this()] { self->acceptLoop(); }).detach();
  // dispatch_main is entered only after the accept thread has started, because it never returns.
  if (isServiceListener_) dispatch_main();
}

void NSXPCListener::invalidate() {
  std::lock_guard guard(lock_);
  if (invalidated_) return;
  invalidated_ = true;
  // Peers still waiting are forgotten here; peers already in admission go on, while enqueue and
  // admitNext see invalidated_ and start nothing new.
  waiting_.clear();
  waitingCount_ = 0;
  delegate_.reset();
  if (socket_.valid()) {
    xpc::shutdownSocket(socket_);
    // Only a Mach service listener records path_, so the service listener's inherited socket
    // leaves no name to remove.
    if (!path_.empty()) xpc::removeListeningPath(boundFile_, path_);
  }
}

// The listener's count of a peer being admitted: from its accept until its connection has
// greeted it (or ended, or the delegate let it be without resuming it).
struct NSXPCListener::Admission {
  explicit Admission(std::shared_ptr<NSXPCListener> of) : listener(std::move(of)) {}
  // Runs on whichever thread drops the last reference. It takes lock_, so it must never be
  // destroyed while lock_ is held. Freeing the slot may start the next admission job.
  ~Admission() {
    std::lock_guard guard(listener->lock_);
    --listener->peersInCheck_;
    listener->startAdmittingLocked();
  }
  const std::shared_ptr<NSXPCListener> listener;
};

void NSXPCListener::acceptLoop() {
  for (;;) {
    // socket_ is read without the lock because nothing reassigns it once this loop runs.
    auto accepted = xpc::acceptOn(socket_);
    {
      std::lock_guard guard(lock_);
      // A socket accepted after invalidation is dropped unqueued, and the loop ends.
      if (invalidated_) return;
    }
    if (!accepted) {
      // Out of descriptors or memory: wait for some to be freed rather than spin.
      os_log_error(listenerLog(), "Accepting a peer failed: %{public}s",
                   std::string(std::strerror(accepted.error)));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    enqueue(std::move(*accepted.value));
  }
}

void NSXPCListener::enqueue(UniqueFd socket) {
  // Credentials are read before the lock is taken so that this system call holds no other thread
  // up.
  const auto credentials = xpc::peerCredentials(socket);
  if (!credentials) return;  // gone already
  std::optional<Waiting> givingWay;  // closed outside the lock
  // Declared after givingWay, the guard is destroyed first, so the evicted peer's socket is
  // released only after lock_ is.
  std::lock_guard guard(lock_);
  if (invalidated_) return;
  waiting_[credentials.value->uid].push_back({std::move(socket), credentials.value->pid});
  // Over the limit, the user with the most waiting peers loses its oldest one. Ties go to the
  // lowest user ID, since only a strictly larger queue replaces `most`. With 65 waiting, 40 from
  // user 501 and 25 from user 0, user 501's oldest goes.
  if (++waitingCount_ > kMaxPeersWaitingForCheck) {
    auto most = waiting_.begin();
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (it->second.size() > most->second.size()) most = it;
    }
    givingWay = std::move(most->second.front());
    most->second.pop_front();
    if (most->second.empty()) waiting_.erase(most);
    --waitingCount_;
    os_log_error(listenerLog(), "Peer %{public}d gave way to a newer connection before its "
                 "check: its user held the most waiting; disconnecting",
                 static_cast<int>(givingWay->pid));
  }
  startAdmittingLocked();
}

void NSXPCListener::startAdmittingLocked() {
  // A job starts only while peers wait, fewer than kMaxPeersInCheck are in admission and fewer
  // than kConcurrentPeerChecks jobs are outstanding. Otherwise the next enqueue or Admission
  // destructor tries again.
  if (invalidated_ || waitingCount_ == 0 || peersInCheck_ >= kMaxPeersInCheck ||
      admittingJobs_ >= static_cast<std::size_t>(kConcurrentPeerChecks)) {
    return;
  }
  ++admittingJobs_;
  dispatchPeerAdmission([self = shared_from_this()] { self->admitNext(); });
}

void NSXPCListener::admitNext() {
  UniqueFd socket;
  std::string requirement;
  std::shared_ptr<Admission> admission;
  {
    std::lock_guard guard(lock_);
    // This job is no longer pending, whatever it finds below.
    --admittingJobs_;
    if (invalidated_ || waitingCount_ == 0 || peersInCheck_ >= kMaxPeersInCheck) return;
    // The next user after the one whose turn came last, in the order of user IDs.
    auto turn = waiting_.upper_bound(lastAdmittedUser_);
    // Wrapping round gives each waiting user one turn per cycle: with users 0, 501 and 502 waiting
    // and 502 served last, the turn goes to 0, then to 501.
    if (turn == waiting_.end()) turn = waiting_.begin();
    lastAdmittedUser_ = turn->first;
    socket = std::move(turn->second.front().socket);
    turn->second.pop_front();
    if (turn->second.empty()) waiting_.erase(turn);
    --waitingCount_;
    ++peersInCheck_;
    // Copied under the lock, so this peer is checked against the requirement that was set when its
    // turn came.
    requirement = requirement_;
    // One peer a job: the greetings queued meanwhile go before the next check.
    startAdmittingLocked();
  }
  // From here the peer holds a slot in peersInCheck_ until the last copy of this Admission is
  // gone. An early return from admit frees it at once; otherwise the connection carries it.
  admission = std::make_shared<Admission>(shared_from_this());
  admit(std::move(socket), std::move(requirement), std::move(admission));
}

void NSXPCListener::admit(UniqueFd socket, std::string requirement,
                          std::shared_ptr<Admission> admission) {
  auto peer = xpc::peerProcess(socket);
  // A peer whose process cannot be identified has gone. Returning drops the admission, freeing its
  // slot without logging a refusal.
  if (!peer) return;  // gone already
  if (!checkPeer(peer->token, requirement)) {
    logFailedPeerCheck(socket, audit_token_to_pid(peer->token));
    return;
  }
  auto connection = NSXPCConnection::makeAccepted(std::move(socket), std::move(*peer),
                                                  std::move(requirement), std::move(admission));
  // The delegate sees the connection on the listener's serial queue, not on this admission thread.
  dispatch_async(queue_, [self = shared_from_this(), connection] {
    std::shared_ptr<NSXPCListenerDelegate> delegate;
    {
      std::lock_guard guard(self->lock_);
      // Copied under the lock and called outside it, so the delegate can call back into this
      // listener without deadlocking on lock_. After invalidate() it is null, and the connection
      // is refused.
      delegate = self->delegate_;
    }
    if (delegate == nullptr || !delegate->listenerShouldAcceptNewConnection(*self, connection)) {
      connection->invalidate();
    }
    connection->releaseAdmission();
  });
}

}  // namespace platform

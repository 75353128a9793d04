#pragma once

// NSXPCConnection over a Unix-domain stream socket.
//
// A connection is made by a client (initWithMachServiceName, connecting to the service's socket in
// the runtime directory) or by an NSXPCListener for a peer that connected to it. Nothing happens
// until resume(). After it:
// - Invocations that fit the exported interface reach the exported object, one at a time and in
//   arrival order, on the connection's serial queue, with currentConnection() naming the
//   connection. Others are refused and dropped: nothing of them reaches the object.
// - Every frame is attributed to the process that wrote it, as the kernel recorded it (per-message
//   credentials). The accepting side opens the conversation: once it has checked its peer it
//   sends a hello with a fresh random nonce, and the connecting side's first frame must be a hello
//   with that nonce, from the process that connected. Nothing received before that is ever
//   delivered; such bytes, a frame written by any other process (a child that kept the socket,
//   a process the socket was passed to) or a hello out of place invalidate the connection. A
//   client takes the process that sent the opening hello as its peer and sends nothing before it:
//   its messages wait in the queue until then. An accepted connection waits for the answer at no
//   thread's cost (xpc::HelloWaiter): it is invalidated when none has come within a few seconds,
//   or when too many newer connections of the same user wait as well.
// - When a code-signing requirement is set (here or, for accepted connections, on the listener),
//   no message of the peer is delivered before the peer process has been found to satisfy it,
//   and each later batch is delivered only if it still does; a peer that fails is disconnected
//   and the connection invalidated.
// - Sending never blocks: a message is encoded on the sender's thread and written at once when
//   nothing waits before it; what the socket does not take is queued, and a writer thread sends
//   every waiting frame in one system call. Messages go out in the order they are sent. When
//   the queue is full (a peer that stopped reading) the message is dropped and the proxy's error
//   handler gets NSPOSIXErrorDomain / ENOBUFS; the connection stays. Receiving stops while 8 MiB
//   of input waits for the queue, so a peer sending faster than the exported object handles
//   meets its own send-queue bound.
// - When the peer goes away, a client connection is interrupted (the interruption handler runs;
//   the next message connects again), an accepted one is invalidated. invalidate(), a failed
//   connect, a frame over the size cap, a malformed frame or a failed requirement invalidate it:
//   the invalidation handler runs once and the connection is never used again.
// - Messages that could not be written and replies still awaited when the peer goes get the error
//   handler of their proxy (NSCocoaErrorDomain, NSXPCConnectionInterrupted or
//   NSXPCConnectionInvalid); a reply block is called at most once, and never after its error
//   handler.
// Handlers, reply blocks and error handlers run on the connection's queue. Every method may be
// called from any thread.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/ns_error.h"
#include "platform/foundation/unique_fd.h"
#include "platform/system/audit_token.h"
#include "platform/xpc/unix_socket.h"
#include "platform/xpc/xpc_interface.h"
#include "platform/xpc/xpc_message.h"

namespace platform {

// NSXPC's error codes in NSCocoaErrorDomain.
enum : long {
  NSXPCConnectionInterrupted = 4097,
  NSXPCConnectionInvalid = 4099,
  NSXPCConnectionReplyInvalid = 4101,
};

class NSXPCConnection;
class NSXPCListener;

// A reply block: takes the one value the method declares. Empty for a one-way method.
using XPCReplyBlock = std::function<void(XPCValue)>;
using XPCErrorHandler = std::function<void(const NSError&)>;

// What a connection exports to its peer.
class NSXPCExportedObject {
 public:
  virtual ~NSXPCExportedObject() = default;
  // An invocation that fits the exported interface. Runs on the connection's queue with
  // currentConnection() set. `reply` may be called later from any thread; a value of another kind
  // than the method declares, or a second call, is ignored.
  virtual void invoke(const std::string& selector, const std::vector<XPCValue>& arguments,
                      XPCReplyBlock reply) = 0;
};

// What remoteObjectProxyWithErrorHandler gives: sends the messages of the remote interface (as
// set when the proxy is made). A small value: making one allocates nothing when its error handler
// is shared, and copies share the connection and the handler.
class NSXPCRemoteObjectProxy {
 public:
  // Whether the remote object interface is made from the protocol of that name.
  bool conformsToProtocol(std::string_view protocolName) const;

  // Sends a one-way message. False (nothing sent, no handler called) when the message does not
  // fit a one-way method of the remote interface. Otherwise true, and when the message cannot
  // be sent the error handler runs later on the connection's queue.
  bool send(std::string_view selector, std::span<const XPCValue> arguments) const;
  bool send(std::string_view selector, std::initializer_list<XPCValue> arguments) const {
    return send(selector, std::span<const XPCValue>(arguments.begin(), arguments.size()));
  }
  // Sends a message whose method has a reply; the reply block or the error handler runs later,
  // on the connection's queue, at most one of them and at most once.
  bool send(std::string_view selector, std::span<const XPCValue> arguments,
            std::function<void(const XPCValue&)> reply) const;
  bool send(std::string_view selector, std::initializer_list<XPCValue> arguments,
            std::function<void(const XPCValue&)> reply) const {
    return send(selector, std::span<const XPCValue>(arguments.begin(), arguments.size()),
                std::move(reply));
  }

  NSXPCRemoteObjectProxy(std::shared_ptr<NSXPCConnection> connection,
                         std::shared_ptr<const XPCErrorHandler> errorHandler);

 private:
  std::shared_ptr<NSXPCConnection> connection_;
  std::shared_ptr<NSXPCInterface> interface_;  // the remote interface when the proxy was made
  std::shared_ptr<const XPCErrorHandler> errorHandler_;
};

class NSXPCConnection : public std::enable_shared_from_this<NSXPCConnection> {
 public:
  // A client connection to the Mach service `name`. Connects on resume().
  static std::shared_ptr<NSXPCConnection> initWithMachServiceName(std::string name);
  // The connection whose message is being handled on this thread; empty outside a handler.
  static std::shared_ptr<NSXPCConnection> currentConnection();

  // Configuration: set before resume().
  void setExportedInterface(std::shared_ptr<NSXPCInterface> interface);
  void setExportedObject(std::shared_ptr<NSXPCExportedObject> object);
  void setRemoteObjectInterface(std::shared_ptr<NSXPCInterface> interface);
  void setInvalidationHandler(std::function<void()> handler);
  void setInterruptionHandler(std::function<void()> handler);
  // Text in the code-signing requirement language. Text that does not compile fails every peer.
  void setCodeSigningRequirement(std::string requirement);

  std::shared_ptr<NSXPCInterface> remoteObjectInterface() const;
  NSXPCRemoteObjectProxy remoteObjectProxyWithErrorHandler(XPCErrorHandler handler);
  // The same with a handler made once and shared by many proxies, so that making a proxy for
  // every message costs no allocation.
  NSXPCRemoteObjectProxy remoteObjectProxyWithErrorHandler(
      std::shared_ptr<const XPCErrorHandler> handler);
  NSXPCRemoteObjectProxy remoteObjectProxy();

  void resume();
  void invalidate();

  // The peer process, once connected: its audit token and process ID (zero before). A client's
  // is the process that made the listening socket until the opening hello names the one that
  // serves it (normally the same), and stays known after the connection ended.
  audit_token_t auditToken() const;
  pid_t processIdentifier() const;
  // The Mach service name of a client connection; empty for an accepted one.
  const std::string& serviceName() const { return serviceName_; }

  // For NSXPCListener: a connection over a socket it accepted from `peer`, which satisfies the
  // listener's requirement (empty: none); the connection checks its own as well, and both again
  // before each batch. `admission` is held until the connection has greeted its peer (or ended,
  // or the listener's delegate returned without resuming it).
  static std::shared_ptr<NSXPCConnection> makeAccepted(UniqueFd socket, xpc::PeerProcess peer,
                                                       std::string listenerRequirement,
                                                       std::shared_ptr<void> admission);

  struct Passkey {
    explicit Passkey() = default;
  };
  NSXPCConnection(Passkey, std::string serviceName, std::string listenerRequirement);
  ~NSXPCConnection();
  NSXPCConnection(const NSXPCConnection&) = delete;
  NSXPCConnection& operator=(const NSXPCConnection&) = delete;

 private:
  friend class NSXPCListener;
  friend class NSXPCRemoteObjectProxy;
  friend class ScopedSendDeferral;
  struct Channel;
  struct HelloWait;
  struct HeldSends;
  struct PendingReply {
    std::function<void(const XPCValue&)> reply;
    std::shared_ptr<const XPCErrorHandler> errorHandler;
    XPCValueKind kind = XPCValueKind::data;
    const Channel* channel = nullptr;
  };
  enum class State { kSuspended, kActive, kInterrupted, kInvalidated };
  // Why a channel ends: the peer went away (a client can connect again), or the connection must
  // not be used any more (invalidate(), failed connect or requirement, broken frames).
  enum class Ending { kPeerGone, kInvalidate };

  bool isClient() const { return !serviceName_.empty(); }
  // A client's reader: connects, takes the opening hello, then serves.
  void startReader(const std::shared_ptr<Channel>& channel);
  void runChannel(const std::shared_ptr<Channel>& channel);
  // Connects a client's channel; false (the channel finished) when that fails.
  bool connectChannel(const std::shared_ptr<Channel>& channel);
  // A client's half of the opening: answers the peer's hello once the peer passes; false when
  // the channel was finished instead.
  bool openConversation(const std::shared_ptr<Channel>& channel);
  // An accepted connection's half: checks the peer, sends the hello and hands the wait for its
  // answer to the hello waiter; runs among the peer admissions (dispatchPeerAdmission).
  void greet(const std::shared_ptr<Channel>& channel);
  // Takes what the socket holds of the peer's answer without waiting; true once the wait is over
  // (the answer came and serving began, or the channel was finished).
  bool takeHello(const std::shared_ptr<Channel>& channel);
  void startServing(const std::shared_ptr<Channel>& channel);
  // Reads, checks and delivers the peer's messages until the channel ends.
  void serve(const std::shared_ptr<Channel>& channel);
  // Whether the peer satisfies the requirements (the listener's unless it was checked already);
  // when not, the channel is finished and the refusal logged, unless the peer had left.
  bool passesOpeningCheck(const std::shared_ptr<Channel>& channel, const audit_token_t& peer,
                          bool listenerChecked);
  void refuseAtOpening(const std::shared_ptr<Channel>& channel, const char* why);
  enum class Reading { kWait, kNow };
  // Reads at most about `chunk` bytes that the peer process wrote into the channel's decoder;
  // false when the channel was finished (end of stream, a failed read, or bytes of another
  // process). `count` is 0 when reading kNow found nothing.
  bool readFromPeer(const std::shared_ptr<Channel>& channel, Reading reading, std::size_t chunk,
                    std::size_t& count);
  // The next whole frame, reading as needed; nothing when the channel was finished.
  std::optional<XPCMessage> nextFrame(const std::shared_ptr<Channel>& channel);
  // Lets go of the listener's slot unless resume() took it.
  void releaseAdmission();
  // Whether the peer satisfies the listener's requirement (unless `listenerChecked`: the listener
  // asked it just now) and the connection's own.
  bool peerPasses(const audit_token_t& peer, bool listenerChecked = false) const;
  // Hands a batch of checked frames to the queue, which decodes and handles them in order;
  // `bytes` of input count as undelivered until it has run.
  void deliver(const std::shared_ptr<Channel>& channel, std::vector<std::uint8_t> frames,
               std::size_t bytes);
  void handleInvocation(const std::shared_ptr<Channel>& channel, XPCMessage& message,
                        const NSXPCInterface* interface, NSXPCExportedObject* object);
  void handleReply(XPCMessage& message);
  // Ends `channel` (or, when null, whatever the connection has) unless it has ended already.
  void finish(const std::shared_ptr<Channel>& channel, Ending ending);
  // Encodes an invocation on the calling thread and hands it to the channel's writer.
  void sendInvocation(std::string_view selector, std::span<const XPCValue> arguments,
                      const std::shared_ptr<const XPCErrorHandler>& errorHandler,
                      std::optional<PendingReply> pending);
  // Hands an encoded invocation to the channel's writer, reporting what the writer refuses.
  void writeInvocation(const std::shared_ptr<Channel>& channel, std::uint64_t id,
                       std::span<const std::uint8_t> frame,
                       const std::shared_ptr<const XPCErrorHandler>& errorHandler);
  // This thread's messages held by ScopedSendDeferral.
  static HeldSends& heldSends();
  static void writeHeldSends();
  bool takePending(std::uint64_t id);
  void sendReply(const std::weak_ptr<Channel>& channel, std::uint64_t id, XPCValue value);
  void reportError(const std::shared_ptr<const XPCErrorHandler>& handler, NSError error) const;

  const std::string serviceName_;
  const std::string listenerRequirement_;
  const dispatch_queue_t queue_;

  mutable std::mutex lock_;
  State state_ = State::kSuspended;                          // guarded by lock_
  std::atomic<bool> cancelled_ = false;                      // deliver nothing more
  std::shared_ptr<Channel> channel_;                         // guarded by lock_
  std::shared_ptr<NSXPCInterface> exportedInterface_;        // guarded by lock_
  std::shared_ptr<NSXPCExportedObject> exportedObject_;      // guarded by lock_
  std::shared_ptr<NSXPCInterface> remoteInterface_;          // guarded by lock_
  std::function<void()> invalidationHandler_;                // guarded by lock_
  std::function<void()> interruptionHandler_;                // guarded by lock_
  std::string requirement_;                                  // guarded by lock_: empty, none
  std::shared_ptr<void> admission_;                          // guarded by lock_
  audit_token_t peer_{};                                     // guarded by lock_
  std::uint64_t nextReplyId_ = 1;                            // guarded by lock_
  std::unordered_map<std::uint64_t, PendingReply> pending_;  // guarded by lock_
  std::size_t undelivered_ = 0;                              // guarded by lock_
  std::condition_variable room_;                             // undelivered_ fell, or channel_ changed
};

// While one lives on a thread, the messages that thread sends on any connection are held, and when
// the outermost one ends that thread writes them, in the order they were sent, as a send would
// have. The content filter's flow source keeps one around the provider's handling of a request,
// so that the verdict reaches the system before the messages the provider sent meanwhile reach
// their peers, as when libxpc sends messages from its own queue.
class ScopedSendDeferral {
 public:
  ScopedSendDeferral();
  ~ScopedSendDeferral();
  ScopedSendDeferral(const ScopedSendDeferral&) = delete;
  ScopedSendDeferral& operator=(const ScopedSendDeferral&) = delete;
};

// Makes NSXPCConnection::currentConnection() answer `connection` on this thread while it lives:
// used around every delivered message, and by tests of code that asks for the current connection.
class NSXPCCurrentConnectionScope {
 public:
  explicit NSXPCCurrentConnectionScope(NSXPCConnection* connection);
  ~NSXPCCurrentConnectionScope();
  NSXPCCurrentConnectionScope(const NSXPCCurrentConnectionScope&) = delete;
  NSXPCCurrentConnectionScope& operator=(const NSXPCCurrentConnectionScope&) = delete;

 private:
  NSXPCConnection* previous_;
};

}  // namespace platform

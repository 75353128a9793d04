#include "platform/xpc/xpc_connection.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/log/os_log.h"
#include "platform/system/libproc.h"
#include "platform/xpc/frame_writer.h"
#include "platform/xpc/hello_waiter.h"
#include "platform/xpc/unix_socket.h"
#include "platform/xpc/xpc_peer_validator.h"

namespace platform {
namespace {

thread_local NSXPCConnection* current = nullptr;

// Big enough that one read takes hundreds of small frames.
constexpr std::size_t kReadChunkBytes = 64 * 1024;
// Received bytes waiting for the connection's queue. Past this the reader stops reading, so that
// a peer sending faster than the exported object handles fills its own bounded send queue
// instead of this process's memory.
constexpr std::size_t kMaxUndeliveredBytes = 8 * 1024 * 1024;
// A sender's encoding buffer that once held a large message is not kept at that size.
constexpr std::size_t kKeptFrameCapacity = 64 * 1024;
// The nonce of the opening hello: unguessable, so that only bytes written after it was sent
// can carry it.
constexpr std::size_t kNonceBytes = 32;
// What an accepted connection reads at a time while it waits for the answer to its hello, and
// at most before the answer must be whole: a hello takes a fifth of it, so a peer announcing
// anything longer is not answering.
constexpr std::size_t kHelloReadBytes = 256;

const os_log_t& xpcLog() {
  static const os_log_t log = os_log_create("velk.platform", "xpc");
  return log;
}

NSError connectionError(long code) {
  std::string text = code == NSXPCConnectionInterrupted
                         ? "The connection to the peer was interrupted."
                     : code == NSXPCConnectionReplyInvalid
                         ? "The reply from the peer did not match the method it answers."
                         : "The connection to the peer was invalidated.";
  return NSError{std::string(NSCocoaErrorDomain), code, std::move(text), std::nullopt};
}

NSError posixError(int code, std::string text) {
  return NSError{std::string(NSPOSIXErrorDomain), code, std::move(text), code};
}

bool isHello(const XPCMessage& message) {
  const auto* nonce = message.arguments.size() == 1
                          ? std::get_if<std::vector<std::uint8_t>>(&message.arguments[0])
                          : nullptr;
  return message.kind == XPCMessage::Kind::kHello && message.id == 0 && nonce != nullptr &&
         nonce->size() == kNonceBytes;
}

}  // namespace

// One stretch of a connection's life over one socket. A client connection that was interrupted
// gets a new channel for its next message.
struct NSXPCConnection::Channel {
  explicit Channel(UniqueFd connected)
      : socket(std::move(connected)),
        writer(socket, {}, [this](int) { xpc::shutdownSocket(socket); }) {}

  // Whether the kernel's record of who wrote some bytes names the peer process. With pidfds on
  // pidfs the writer's pidfd tells exactly; with a bare process ID, only while the peer has not
  // exited (until it is reaped nobody else can have its ID).
  bool wroteByPeer(const xpc::Sender& sender) const {
    if (!peerToken || sender.pid != audit_token_to_pid(*peerToken)) return false;
    if (peerInode && sender.pidfd.valid()) return pidfsInode(sender.pidfd.get()) == peerInode;
    if (peerPidfd.valid()) return !pidfdExited(peerPidfd.get());
    return LibProc::system().isTokenCurrent(*peerToken);
  }
  // The peer's process ID, for messages; 0 before it is known.
  pid_t peerPid() const { return peerToken ? audit_token_to_pid(*peerToken) : 0; }
  // False when the process has gone already.
  bool setPeer(pid_t pid, UniqueFd pidfd) {
    peerPidfd = std::move(pidfd);
    peerInode = pidfsInode(peerPidfd.get());
    peerToken = peerPidfd.valid() ? LibProc::system().auditTokenForPidfd(peerPidfd.get())
                                  : LibProc::system().auditTokenForPid(pid);
    return peerToken.has_value();
  }

  UniqueFd socket;  // a client's is set (under the connection's lock) once connected
  xpc::FrameWriter writer;
  // What was read and not yet taken; used by one thread at a time: a client's reader, or an
  // accepted channel's greeter, then the hello waiter's queue, then its reader.
  FrameDecoder decoder;
  // An accepted channel's: the nonce its hello carried, and what was read while waiting for the
  // answer.
  std::vector<std::uint8_t> nonce;
  std::size_t helloBytes = 0;
  // The process whose frames are delivered: an accepted channel's from the start, a client's
  // from the opening hello on. Touched like the decoder.
  std::optional<audit_token_t> peerToken;
  UniqueFd peerPidfd;
  std::optional<std::uint64_t> peerInode;
};

NSXPCCurrentConnectionScope::NSXPCCurrentConnectionScope(NSXPCConnection* connection)
    : previous_(std::exchange(current, connection)) {}

NSXPCCurrentConnectionScope::~NSXPCCurrentConnectionScope() { current = previous_; }

NSXPCConnection::NSXPCConnection(Passkey, std::string serviceName, std::string listenerRequirement)
    : serviceName_(std::move(serviceName)),
      listenerRequirement_(std::move(listenerRequirement)),
      queue_(dispatch_queue_create(
          "velk.xpc.connection" + (serviceName_.empty() ? std::string() : "." + serviceName_),
          DISPATCH_QUEUE_SERIAL)) {}

NSXPCConnection::~NSXPCConnection() = default;

std::shared_ptr<NSXPCConnection> NSXPCConnection::initWithMachServiceName(std::string name) {
  auto connection = std::make_shared<NSXPCConnection>(Passkey(), std::move(name), std::string());
  connection->channel_ = std::make_shared<Channel>(UniqueFd());
  return connection;
}

std::shared_ptr<NSXPCConnection> NSXPCConnection::makeAccepted(UniqueFd socket,
                                                               xpc::PeerProcess peer,
                                                               std::string listenerRequirement,
                                                               std::shared_ptr<void> admission) {
  auto connection =
      std::make_shared<NSXPCConnection>(Passkey(), std::string(), std::move(listenerRequirement));
  connection->admission_ = std::move(admission);
  connection->channel_ = std::make_shared<Channel>(std::move(socket));
  connection->channel_->peerToken = peer.token;
  connection->channel_->peerPidfd = std::move(peer.pidfd);
  connection->channel_->peerInode = pidfsInode(connection->channel_->peerPidfd.get());
  connection->peer_ = peer.token;
  return connection;
}

std::shared_ptr<NSXPCConnection> NSXPCConnection::currentConnection() {
  return current == nullptr ? nullptr : current->weak_from_this().lock();
}

void NSXPCConnection::setExportedInterface(std::shared_ptr<NSXPCInterface> interface) {
  std::lock_guard guard(lock_);
  exportedInterface_ = std::move(interface);
}

void NSXPCConnection::setExportedObject(std::shared_ptr<NSXPCExportedObject> object) {
  std::lock_guard guard(lock_);
  exportedObject_ = std::move(object);
}

void NSXPCConnection::setRemoteObjectInterface(std::shared_ptr<NSXPCInterface> interface) {
  std::lock_guard guard(lock_);
  remoteInterface_ = std::move(interface);
}

void NSXPCConnection::setInvalidationHandler(std::function<void()> handler) {
  std::lock_guard guard(lock_);
  invalidationHandler_ = std::move(handler);
}

void NSXPCConnection::setInterruptionHandler(std::function<void()> handler) {
  std::lock_guard guard(lock_);
  interruptionHandler_ = std::move(handler);
}

void NSXPCConnection::setCodeSigningRequirement(std::string requirement) {
  std::lock_guard guard(lock_);
  requirement_ = std::move(requirement);
}

std::shared_ptr<NSXPCInterface> NSXPCConnection::remoteObjectInterface() const {
  std::lock_guard guard(lock_);
  return remoteInterface_;
}

NSXPCRemoteObjectProxy NSXPCConnection::remoteObjectProxyWithErrorHandler(
    XPCErrorHandler handler) {
  return remoteObjectProxyWithErrorHandler(
      handler ? std::make_shared<const XPCErrorHandler>(std::move(handler)) : nullptr);
}

NSXPCRemoteObjectProxy NSXPCConnection::remoteObjectProxyWithErrorHandler(
    std::shared_ptr<const XPCErrorHandler> handler) {
  return NSXPCRemoteObjectProxy(shared_from_this(), std::move(handler));
}

NSXPCRemoteObjectProxy NSXPCConnection::remoteObjectProxy() {
  return NSXPCRemoteObjectProxy(shared_from_this(), nullptr);
}

audit_token_t NSXPCConnection::auditToken() const {
  std::lock_guard guard(lock_);
  return peer_;
}

pid_t NSXPCConnection::processIdentifier() const { return audit_token_to_pid(auditToken()); }

void NSXPCConnection::resume() {
  std::shared_ptr<Channel> channel;
  std::shared_ptr<void> admission;
  {
    std::lock_guard guard(lock_);
    if (state_ != State::kSuspended) return;
    state_ = State::kActive;
    channel = channel_;
    admission = std::move(admission_);
  }
  if (isClient()) {
    startReader(channel);
    return;
  }
  // The listener's slot is let go once the hello is out: from then on the peer waits at no
  // thread's cost.
  dispatchPeerAdmission([self = shared_from_this(), channel, admission = std::move(admission)] {
    self->greet(channel);
  });
}

void NSXPCConnection::invalidate() { finish(nullptr, Ending::kInvalidate); }

void NSXPCConnection::releaseAdmission() {
  std::shared_ptr<void> admission;  // let go of outside the lock: it tells the listener
  std::lock_guard guard(lock_);
  admission.swap(admission_);
}

void NSXPCConnection::startReader(const std::shared_ptr<Channel>& channel) {
  // The reader keeps the connection alive while its peer is there, as the XPC machinery does.
  std::thread([self = shared_from_this(), channel] { self->runChannel(channel); }).detach();
}

bool NSXPCConnection::peerPasses(const audit_token_t& peer, bool listenerChecked) const {
  std::string own;
  {
    std::lock_guard guard(lock_);
    own = requirement_;
  }
  return (listenerChecked || checkPeer(peer, listenerRequirement_)) && checkPeer(peer, own);
}

bool NSXPCConnection::connectChannel(const std::shared_ptr<Channel>& channel) {
  const std::string directory = xpc::runtimeDirectory();
  const auto path = xpc::servicePath(directory, serviceName_);
  const int unsafe = xpc::prepareRuntimeDirectory(directory);
  auto connected = path && unsafe == 0 ? xpc::connectTo(*path.value)
                                       : SysResult<UniqueFd>::failure(unsafe ? unsafe : path.error);
  if (!connected) {
    os_log_error(xpcLog(), "Cannot connect to service %{public}s: %{public}s", serviceName_,
                 std::string(std::strerror(connected.error)));
    finish(channel, Ending::kInvalidate);
    return false;
  }
  // Until a hello names the process that serves this end, the peer is the one that made the
  // listening socket: a client turned away before any hello can still tell who turned it away.
  const auto listening = xpc::peerProcess(*connected.value);
  std::lock_guard guard(lock_);
  if (channel_ != channel) return false;
  channel->socket = std::move(*connected.value);
  if (listening) peer_ = listening->token;
  return true;
}

bool NSXPCConnection::readFromPeer(const std::shared_ptr<Channel>& channel, Reading reading,
                                   std::size_t chunk, std::size_t& count) {
  FrameDecoder& decoder = channel->decoder;
  auto received = reading == Reading::kWait
                      ? xpc::receiveSome(channel->socket, decoder.prepare(chunk))
                      : xpc::receiveNow(channel->socket, decoder.prepare(chunk).first(chunk));
  count = 0;
  if (!received && received.error == EAGAIN && reading == Reading::kNow) return true;
  if (!received || received.value->count == 0) {
    finish(channel, Ending::kPeerGone);
    return false;
  }
  std::optional<xpc::Sender>& sender = received.value->sender;
  const pid_t writer = sender ? sender->pid : 0;
  // A client meets its peer in the opening hello: the process that wrote it serves this end.
  const bool met = !channel->peerToken && writer > 0 &&
                   channel->setPeer(writer, std::move(sender->pidfd));
  if (!met && (!sender || !channel->wroteByPeer(*sender))) {
    os_log_error(xpcLog(), "Process %{public}d wrote on the connection of peer %{public}d; "
                 "disconnecting", static_cast<int>(writer),
                 static_cast<int>(channel->peerPid()));
    finish(channel, Ending::kInvalidate);
    return false;
  }
  decoder.commit(received.value->count);
  count = received.value->count;
  return true;
}

std::optional<XPCMessage> NSXPCConnection::nextFrame(const std::shared_ptr<Channel>& channel) {
  for (;;) {
    XPCMessage message;
    const FrameDecoder::Status status = channel->decoder.next(message);
    if (status == FrameDecoder::Status::kMessage) return message;
    if (status != FrameDecoder::Status::kNeedMore) {
      finish(channel, Ending::kInvalidate);
      return std::nullopt;
    }
    std::size_t count = 0;
    if (!readFromPeer(channel, Reading::kWait, kReadChunkBytes, count)) return std::nullopt;
  }
}

void NSXPCConnection::refuseAtOpening(const std::shared_ptr<Channel>& channel, const char* why) {
  os_log_error(xpcLog(), "Peer %{public}d %{public}s; disconnecting",
               static_cast<int>(channel->peerPid()), std::string(why));
  finish(channel, Ending::kInvalidate);
}

bool NSXPCConnection::passesOpeningCheck(const std::shared_ptr<Channel>& channel,
                                         const audit_token_t& peer, bool listenerChecked) {
  if (peerPasses(peer, listenerChecked)) return true;
  logFailedPeerCheck(channel->socket, audit_token_to_pid(peer));
  finish(channel, Ending::kInvalidate);
  return false;
}

bool NSXPCConnection::openConversation(const std::shared_ptr<Channel>& channel) {
  const auto hello = nextFrame(channel);
  if (!hello) return false;
  if (!isHello(*hello)) {
    refuseAtOpening(channel, "did not open the conversation");
    return false;
  }
  const auto token = channel->peerToken;
  {
    std::lock_guard guard(lock_);
    peer_ = *token;
  }
  if (!passesOpeningCheck(channel, *token, false)) return false;
  // Written before the writer starts, so that it goes ahead of every queued message.
  const auto reply = encodeFrame(*hello);
  if (!reply || xpc::writeAllNow(channel->socket, *reply) != 0) {
    finish(channel, Ending::kPeerGone);
    return false;
  }
  channel->writer.start();
  return true;
}

// An accepted connection's wait for the answer to its hello, watched by the hello waiter.
struct NSXPCConnection::HelloWait final : xpc::HelloWaiter::Waiting {
  HelloWait(std::shared_ptr<NSXPCConnection> waiting, std::shared_ptr<Channel> greeted)
      : connection(std::move(waiting)), channel(std::move(greeted)) {}
  Progress inputArrived() override {
    return connection->takeHello(channel) ? Progress::kOver : Progress::kWaiting;
  }
  void expired(Expiry why) override {
    const int pid = static_cast<int>(channel->peerPid());
    switch (why) {
      case Expiry::kDeadline:
        os_log_error(xpcLog(), "Peer %{public}d did not answer the opening hello in time; "
                     "disconnecting", pid);
        break;
      case Expiry::kCrowded:
        os_log_error(xpcLog(), "Peer %{public}d gave way to a newer connection while it waited "
                     "for the opening hello: its user held the most; disconnecting", pid);
        break;
      case Expiry::kNotWatched:
        break;
    }
    connection->finish(channel, Ending::kInvalidate);
  }

  const std::shared_ptr<NSXPCConnection> connection;
  const std::shared_ptr<Channel> channel;
};

void NSXPCConnection::greet(const std::shared_ptr<Channel>& channel) {
  audit_token_t peer;
  {
    std::lock_guard guard(lock_);
    peer = peer_;
  }
  // The listener found the peer to satisfy its own requirement before it showed the connection;
  // both are asked again before every batch.
  if (!passesOpeningCheck(channel, peer, true)) return;
  channel->nonce.resize(kNonceBytes);
  if (::getrandom(channel->nonce.data(), channel->nonce.size(), 0) !=
      static_cast<ssize_t>(channel->nonce.size())) {
    refuseAtOpening(channel, "cannot be greeted (no random bytes)");
    return;
  }
  const XPCMessage greeting{XPCMessage::Kind::kHello, 0, std::string(), {channel->nonce}};
  const auto frame = encodeFrame(greeting);
  if (!frame || xpc::writeAllNow(channel->socket, *frame) != 0) {
    finish(channel, Ending::kPeerGone);
    return;
  }
  // Users are told apart by their effective user ID.
  xpc::HelloWaiter::shared().add(channel->socket.get(), static_cast<uid_t>(peer.val[1]),
                                  std::make_shared<HelloWait>(shared_from_this(), channel));
}

bool NSXPCConnection::takeHello(const std::shared_ptr<Channel>& channel) {
  {
    std::lock_guard guard(lock_);
    if (channel_ != channel) return true;  // invalidated meanwhile
  }
  std::size_t count = 0;
  if (!readFromPeer(channel, Reading::kNow, kHelloReadBytes, count)) return true;
  channel->helloBytes += count;
  XPCMessage hello;
  const FrameDecoder::Status status = channel->decoder.next(hello);
  if (status == FrameDecoder::Status::kNeedMore && channel->helloBytes < kHelloReadBytes) {
    return false;
  }
  // Whatever the peer wrote before the hello went out cannot carry the nonce: the conversation
  // must begin with it.
  if (status != FrameDecoder::Status::kMessage || !isHello(hello) ||
      hello.arguments[0] != XPCValue(channel->nonce)) {
    refuseAtOpening(channel, "did not answer the opening hello first");
    return true;
  }
  channel->writer.start();
  startServing(channel);
  return true;
}

void NSXPCConnection::startServing(const std::shared_ptr<Channel>& channel) {
  std::thread([self = shared_from_this(), channel] { self->serve(channel); }).detach();
}

void NSXPCConnection::runChannel(const std::shared_ptr<Channel>& channel) {
  if (!channel->socket.valid() && !connectChannel(channel)) return;
  if (!openConversation(channel)) return;
  serve(channel);
}

void NSXPCConnection::serve(const std::shared_ptr<Channel>& channel) {
  FrameDecoder& decoder = channel->decoder;
  const bool checked = !listenerRequirement_.empty() || [&] {
    std::lock_guard guard(lock_);
    return !requirement_.empty();
  }();
  audit_token_t peer;
  {
    std::lock_guard guard(lock_);
    peer = peer_;
  }
  std::size_t undelivered = 0;  // read since the last batch went to the queue
  for (;;) {
    // The queue decodes what this thread checked: each message is then made and let go of on
    // one thread, and this one keeps up with the socket.
    std::vector<std::uint8_t> batch;
    std::span<const std::uint8_t> frame;
    FrameDecoder::Status status;
    while ((status = decoder.nextFrame(frame)) == FrameDecoder::Status::kMessage &&
           kindOfFrame(frame) != XPCMessage::Kind::kHello) {
      batch.insert(batch.end(), frame.begin(), frame.end());
    }
    if (!batch.empty()) {
      // Asked again for every batch: the process may have changed what it runs since.
      if (checked && !peerPasses(peer)) {
        os_log_error(xpcLog(), "Peer %{public}d no longer satisfies the code-signing requirement",
                     static_cast<int>(audit_token_to_pid(peer)));
        finish(channel, Ending::kInvalidate);
        return;
      }
      deliver(channel, std::move(batch), std::exchange(undelivered, 0));
    }
    if (status != FrameDecoder::Status::kNeedMore) {
      os_log_error(xpcLog(), "Peer %{public}d sent a %{public}s frame; disconnecting",
                   static_cast<int>(audit_token_to_pid(peer)),
                   std::string(status == FrameDecoder::Status::kTooLarge ? "too large"
                               : status == FrameDecoder::Status::kMessage ? "second hello"
                                                                          : "malformed"));
      finish(channel, Ending::kInvalidate);
      return;
    }
    {
      std::unique_lock guard(lock_);
      room_.wait(guard, [&] { return undelivered_ <= kMaxUndeliveredBytes || channel_ != channel; });
      if (channel_ != channel) return;
    }
    std::size_t count = 0;
    if (!readFromPeer(channel, Reading::kWait, kReadChunkBytes, count)) return;
    undelivered += count;
  }
}

void NSXPCConnection::deliver(const std::shared_ptr<Channel>& channel,
                              std::vector<std::uint8_t> frames, std::size_t bytes) {
  {
    std::lock_guard guard(lock_);
    undelivered_ += bytes;
  }
  dispatch_async(queue_, [self = shared_from_this(), channel, frames = std::move(frames),
                          bytes]() mutable {
    std::shared_ptr<NSXPCInterface> interface;
    std::shared_ptr<NSXPCExportedObject> object;
    {
      std::lock_guard guard(self->lock_);
      interface = self->exportedInterface_;
      object = self->exportedObject_;
    }
    XPCMessage message;
    for (auto rest = std::span<const std::uint8_t>(frames); !rest.empty();) {
      if (self->cancelled_.load()) break;
      decodeFrame(takeFrame(rest), message);
      if (message.kind == XPCMessage::Kind::kInvocation) {
        self->handleInvocation(channel, message, interface.get(), object.get());
      } else {
        self->handleReply(message);
      }
    }
    {
      std::lock_guard guard(self->lock_);
      self->undelivered_ -= bytes;
    }
    self->room_.notify_all();
  });
}

void NSXPCConnection::handleInvocation(const std::shared_ptr<Channel>& channel,
                                       XPCMessage& message, const NSXPCInterface* interface,
                                       NSXPCExportedObject* object) {
  const bool wantsReply = message.id != 0;
  if (interface == nullptr || object == nullptr ||
      interface->checkInvocation(message.selector, message.arguments, wantsReply) !=
          NSXPCInterface::Check::kAccepted) {
    os_log_debug(xpcLog(), "Refused a message the exported interface does not declare: %{public}s",
                 message.selector);
    return;
  }
  XPCReplyBlock reply;
  if (wantsReply) {
    const XPCValueKind kind = *interface->methodForSelector(message.selector)->reply;
    auto used = std::make_shared<std::atomic<bool>>(false);
    reply = [self = weak_from_this(), channel = std::weak_ptr<Channel>(channel), id = message.id,
             kind, used](XPCValue value) {
      if (kindOfValue(value) != kind || used->exchange(true)) return;
      if (auto connection = self.lock()) connection->sendReply(channel, id, std::move(value));
    };
  }
  NSXPCCurrentConnectionScope scope(this);
  object->invoke(message.selector, message.arguments, std::move(reply));
}

void NSXPCConnection::handleReply(XPCMessage& message) {
  PendingReply pending;
  {
    std::lock_guard guard(lock_);
    const auto found = pending_.find(message.id);
    if (found == pending_.end()) return;
    pending = std::move(found->second);
    pending_.erase(found);
  }
  if (message.arguments.size() != 1 || kindOfValue(message.arguments[0]) != pending.kind) {
    if (pending.errorHandler) (*pending.errorHandler)(connectionError(NSXPCConnectionReplyInvalid));
    return;
  }
  pending.reply(message.arguments[0]);
}

void NSXPCConnection::sendReply(const std::weak_ptr<Channel>& weakChannel, std::uint64_t id,
                                XPCValue value) {
  const auto channel = weakChannel.lock();
  if (channel == nullptr) return;
  const auto frame = encodeFrame({XPCMessage::Kind::kReply, id, std::string(), {std::move(value)}});
  // A reply that cannot go leaves the peer waiting; ending the connection tells it.
  if (!frame || channel->writer.send(*frame) == xpc::FrameWriter::Result::kFull) {
    os_log_error(xpcLog(), "A reply could not be queued; invalidating the connection");
    finish(channel, Ending::kInvalidate);
  }
}

void NSXPCConnection::finish(const std::shared_ptr<Channel>& expected, Ending ending) {
  std::shared_ptr<Channel> channel;
  std::vector<PendingReply> lost;
  std::function<void()> handler;
  State next;
  {
    std::lock_guard guard(lock_);
    if (state_ == State::kInvalidated || (expected != nullptr && channel_ != expected)) return;
    next = ending == Ending::kPeerGone && isClient() ? State::kInterrupted : State::kInvalidated;
    state_ = next;
    if (ending == Ending::kInvalidate) cancelled_ = true;
    channel = std::move(channel_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.channel == channel.get()) {
        lost.push_back(std::move(it->second));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    handler = next == State::kInterrupted ? interruptionHandler_ : invalidationHandler_;
  }
  room_.notify_all();  // a reader waiting for the queue to catch up must see its channel end
  std::vector<xpc::FrameWriter::Unsent> unsent;
  if (channel != nullptr) {
    xpc::shutdownSocket(channel->socket);
    unsent = channel->writer.stop();
  }
  const long code = next == State::kInterrupted ? NSXPCConnectionInterrupted : NSXPCConnectionInvalid;
  dispatch_async(queue_, [self = shared_from_this(), unsent = std::move(unsent),
                          lost = std::move(lost), handler = std::move(handler), code, next] {
    for (const auto& report : unsent) (*report)(connectionError(code));
    for (const PendingReply& pending : lost) {
      if (pending.errorHandler) (*pending.errorHandler)(connectionError(code));
    }
    if (handler) handler();
    if (next == State::kInvalidated) {
      // Nothing will be delivered any more: let go of what the user gave us, breaking cycles.
      std::lock_guard guard(self->lock_);
      self->exportedObject_.reset();
      self->invalidationHandler_ = nullptr;
      self->interruptionHandler_ = nullptr;
    }
  });
}

bool NSXPCConnection::takePending(std::uint64_t id) {
  std::lock_guard guard(lock_);
  return pending_.erase(id) == 1;
}

struct NSXPCConnection::HeldSends {
  struct Message {
    std::shared_ptr<NSXPCConnection> connection;
    std::shared_ptr<Channel> channel;
    std::uint64_t id = 0;
    std::size_t end = 0;  // where its frame ends in `bytes`
    std::shared_ptr<const XPCErrorHandler> errorHandler;
  };
  int depth = 0;
  bool writing = false;
  std::vector<std::uint8_t> bytes;  // the held frames, back to back
  std::vector<Message> messages;
};

NSXPCConnection::HeldSends& NSXPCConnection::heldSends() {
  thread_local HeldSends held;
  return held;
}

void NSXPCConnection::sendInvocation(std::string_view selector,
                                     std::span<const XPCValue> arguments,
                                     const std::shared_ptr<const XPCErrorHandler>& errorHandler,
                                     std::optional<PendingReply> pending) {
  std::uint64_t id = 0;
  std::shared_ptr<Channel> channel;
  bool reconnect = false;
  {
    std::lock_guard guard(lock_);
    if (state_ == State::kInterrupted) {
      // The peer went away; the next message brings the connection up again.
      channel_ = std::make_shared<Channel>(UniqueFd());
      state_ = State::kActive;
      reconnect = true;
    }
    channel = channel_;
    if (state_ != State::kInvalidated && pending) {
      id = nextReplyId_++;
      pending->channel = channel.get();
      pending_.emplace(id, std::move(*pending));
    }
  }
  if (reconnect) startReader(channel);
  if (channel == nullptr) {
    reportError(errorHandler, connectionError(NSXPCConnectionInvalid));
    return;
  }
  // Encoded on the sender's thread into a buffer it keeps: behind the frames a deferral holds, to
  // be written when it ends, or alone, to be written now (what the socket does not take at once is
  // copied into the queue).
  HeldSends& held = heldSends();
  const bool deferred = held.depth > 0;
  thread_local std::vector<std::uint8_t> frame;
  if (!deferred) {
    frame.clear();
    if (frame.capacity() > kKeptFrameCapacity) frame.shrink_to_fit();
  }
  std::vector<std::uint8_t>& buffer = deferred ? held.bytes : frame;
  const std::size_t start = buffer.size();
  if (!appendInvocationFrame(id, selector, arguments, buffer)) {
    buffer.resize(start);
    takePending(id);
    reportError(errorHandler,
                posixError(EMSGSIZE, "The message is larger than a connection carries."));
    return;
  }
  if (deferred) {
    held.messages.push_back({shared_from_this(), channel, id, buffer.size(), errorHandler});
    return;
  }
  writeInvocation(channel, id, frame, errorHandler);
}

void NSXPCConnection::writeHeldSends() {
  HeldSends& held = heldSends();
  if (--held.depth > 0 || held.writing) return;
  held.writing = true;
  // By index: whatever a write sets off on this thread is sent at once (depth is zero), but a
  // deferral begun and ended meanwhile adds its messages here rather than writing them itself.
  std::size_t start = 0;
  for (std::size_t i = 0; i < held.messages.size(); ++i) {
    const HeldSends::Message message = std::move(held.messages[i]);
    const std::span<const std::uint8_t> frame(held.bytes.data() + start, message.end - start);
    message.connection->writeInvocation(message.channel, message.id, frame, message.errorHandler);
    start = message.end;
  }
  held.messages.clear();
  held.bytes.clear();
  if (held.bytes.capacity() > kKeptFrameCapacity) held.bytes.shrink_to_fit();
  held.writing = false;
}

ScopedSendDeferral::ScopedSendDeferral() { ++NSXPCConnection::heldSends().depth; }

ScopedSendDeferral::~ScopedSendDeferral() { NSXPCConnection::writeHeldSends(); }

void NSXPCConnection::writeInvocation(const std::shared_ptr<Channel>& channel, std::uint64_t id,
                                      std::span<const std::uint8_t> frame,
                                      const std::shared_ptr<const XPCErrorHandler>& errorHandler) {
  // Replies owed are reported through pending_; only one-way messages need their handler here.
  switch (channel->writer.send(frame, id == 0 ? errorHandler : nullptr)) {
    case xpc::FrameWriter::Result::kAccepted:
      return;
    case xpc::FrameWriter::Result::kFull:
      takePending(id);
      reportError(errorHandler,
                  posixError(ENOBUFS, "The peer is not reading; the message was dropped."));
      return;
    case xpc::FrameWriter::Result::kClosed: {
      // The channel ended meanwhile; a reply owed was reported already unless still pending.
      if (id != 0 && !takePending(id)) return;
      std::lock_guard guard(lock_);
      const long code =
          state_ == State::kInterrupted ? NSXPCConnectionInterrupted : NSXPCConnectionInvalid;
      reportError(errorHandler, connectionError(code));
      return;
    }
  }
}

void NSXPCConnection::reportError(const std::shared_ptr<const XPCErrorHandler>& handler,
                                  NSError error) const {
  if (handler == nullptr) return;
  dispatch_async(queue_, [handler, error = std::move(error)] { (*handler)(error); });
}

NSXPCRemoteObjectProxy::NSXPCRemoteObjectProxy(std::shared_ptr<NSXPCConnection> connection,
                                               std::shared_ptr<const XPCErrorHandler> errorHandler)
    : connection_(std::move(connection)),
      interface_(connection_->remoteObjectInterface()),
      errorHandler_(std::move(errorHandler)) {}

bool NSXPCRemoteObjectProxy::conformsToProtocol(std::string_view protocolName) const {
  return interface_ != nullptr && interface_->protocol().name == protocolName;
}

bool NSXPCRemoteObjectProxy::send(std::string_view selector,
                                  std::span<const XPCValue> arguments) const {
  if (interface_ == nullptr ||
      interface_->checkInvocation(selector, arguments, false) != NSXPCInterface::Check::kAccepted) {
    return false;
  }
  connection_->sendInvocation(selector, arguments, errorHandler_, std::nullopt);
  return true;
}

bool NSXPCRemoteObjectProxy::send(std::string_view selector, std::span<const XPCValue> arguments,
                                  std::function<void(const XPCValue&)> reply) const {
  if (interface_ == nullptr ||
      interface_->checkInvocation(selector, arguments, true) != NSXPCInterface::Check::kAccepted) {
    return false;
  }
  // The check accepted a method with a reply; this only names it.
  const auto* method = interface_->methodForSelector(selector);
  if (method == nullptr || !method->reply) return false;
  NSXPCConnection::PendingReply pending;
  pending.reply = std::move(reply);
  pending.errorHandler = errorHandler_;
  pending.kind = *method->reply;
  connection_->sendInvocation(selector, arguments, errorHandler_, std::move(pending));
  return true;
}

}  // namespace platform

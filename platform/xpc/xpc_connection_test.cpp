#include "platform/xpc/xpc_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/dispatch/testing/manual_dispatch_clock.h"
#include "platform/log/testing/capturing_log_sink.h"
#include "platform/security/embedded_signature.h"
#include "platform/security/linux_security_backend.h"
#include "platform/security/security_backend.h"
#include "platform/security/testing/test_pki.h"
#include "platform/xpc/testing/peer_process.h"
#include "platform/xpc/testing/raw_hello.h"
#include "platform/xpc/testing/xpc_test_protocol.h"
#include "platform/xpc/hello_waiter.h"
#include "platform/xpc/unix_socket.h"
#include "platform/xpc/xpc_listener.h"
#include "platform/xpc/xpc_peer_validator.h"

namespace platform {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::PeerProcess;

std::string peerProgram() { return std::string(VELK_BINARY_DIR) + "/velk-xpc-peer"; }

// Things that happen on connection queues, awaited by the test with a bound only a hang reaches.
class Events {
 public:
  void add(std::string event) {
    std::lock_guard guard(lock_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  std::size_t count(const std::string& event) const {
    std::lock_guard guard(lock_);
    return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event));
  }
  bool waitFor(const std::string& event, std::size_t times = 1) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(60), [&] {
      return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event)) >= times;
    });
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

struct Received {
  std::string selector;
  std::vector<XPCValue> arguments;
  std::shared_ptr<NSXPCConnection> current;
};

// Records what reaches it; answers echo:reply: and flag:reply: (the latter also with a value of
// the wrong kind and a second time, both of which must go nowhere), leaves hold:reply: unanswered.
class RecordingObject : public NSXPCExportedObject {
 public:
  void invoke(const std::string& selector, const std::vector<XPCValue>& arguments,
              XPCReplyBlock reply) override {
    if (selector == "note:") {
      std::unique_lock guard(gateLock_);
      gateChanged_.wait(guard, [&] { return !closed_; });
    }
    {
      std::lock_guard guard(lock_);
      received_.push_back({selector, arguments, NSXPCConnection::currentConnection()});
      arrived_.notify_all();
    }
    if (selector == "echo:reply:") reply(arguments[0]);
    if (selector == "flag:reply:") {
      reply(std::int64_t{5});  // not the declared kind: ignored
      reply(!std::get<bool>(arguments[0]));
      reply(std::get<bool>(arguments[0]));  // a second answer: ignored
    }
  }
  std::vector<Received> received() const {
    std::lock_guard guard(lock_);
    return received_;
  }
  bool waitForCount(std::size_t count) {
    std::unique_lock guard(lock_);
    return arrived_.wait_for(guard, std::chrono::seconds(60), [&] { return received_.size() >= count; });
  }
  // While closed, note: keeps the connection's queue busy.
  void setGateClosed(bool closed) {
    std::lock_guard guard(gateLock_);
    closed_ = closed;
    gateChanged_.notify_all();
  }

 private:
  std::mutex gateLock_;
  std::condition_variable gateChanged_;
  bool closed_ = false;  // guarded by gateLock_
  mutable std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<Received> received_;
};

class AcceptingDelegate : public NSXPCListenerDelegate {
 public:
  bool listenerShouldAcceptNewConnection(NSXPCListener&,
                                         const std::shared_ptr<NSXPCConnection>& connection) override {
    if (!connectionRequirement.empty()) connection->setCodeSigningRequirement(connectionRequirement);
    connection->setExportedInterface(NSXPCInterface::interfaceWithProtocol(testing::xpcTestProtocol()));
    connection->setExportedObject(object);
    connection->setInvalidationHandler([events = events] { events->add("invalidated"); });
    connection->setInterruptionHandler([events = events] { events->add("interrupted"); });
    connection->resume();
    {
      std::lock_guard guard(lock);
      connections.push_back(connection);
    }
    events->add("accepted");
    return true;
  }

  std::string connectionRequirement;
  const std::shared_ptr<RecordingObject> object = std::make_shared<RecordingObject>();
  const std::shared_ptr<Events> events = std::make_shared<Events>();
  std::mutex lock;
  std::vector<std::shared_ptr<NSXPCConnection>> connections;  // guarded by lock
};

// The outcome of one reply-bearing send: the reply's value or the error handler's error.
struct Outcome {
  std::mutex lock;
  std::condition_variable done;
  std::optional<XPCValue> reply;
  std::optional<NSError> error;
  int calls = 0;

  bool wait() {
    std::unique_lock guard(lock);
    return done.wait_for(guard, std::chrono::seconds(60), [&] { return calls > 0; });
  }
};

// Sends through a new proxy whose error handler and reply both land in the returned outcome.
std::shared_ptr<Outcome> request(const std::shared_ptr<NSXPCConnection>& connection,
                                 const std::string& selector, XPCValue argument) {
  auto outcome = std::make_shared<Outcome>();
  auto proxy = connection->remoteObjectProxyWithErrorHandler([outcome](const NSError& error) {
    std::lock_guard guard(outcome->lock);
    outcome->error = error;
    ++outcome->calls;
    outcome->done.notify_all();
  });
  EXPECT_TRUE(proxy.send(selector, {std::move(argument)}, [outcome](const XPCValue& value) {
    std::lock_guard guard(outcome->lock);
    outcome->reply = value;
    ++outcome->calls;
    outcome->done.notify_all();
  }));
  return outcome;
}

class XPCConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velk-xpc-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    runtime_ = pattern;
    ::setenv("VELK_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override {
    for (const auto& connection : clients_) connection->invalidate();
    for (const auto& listener : listeners_) listener->invalidate();
    ::unsetenv("VELK_RUNTIME_DIR");
    std::system(("rm -rf '" + runtime_ + "'").c_str());
  }

  std::shared_ptr<NSXPCListener> listen(const std::string& name,
                                        const std::shared_ptr<AcceptingDelegate>& delegate,
                                        const std::string& requirement = "") {
    auto listener = NSXPCListener::initWithMachServiceName(name);
    listener->setDelegate(delegate);
    if (!requirement.empty()) listener->setConnectionCodeSigningRequirement(requirement);
    listener->resume();
    listeners_.push_back(listener);
    return listener;
  }

  std::shared_ptr<NSXPCConnection> connect(const std::string& name, const XPCProtocolDescription& remote,
                                           const std::shared_ptr<Events>& events = nullptr) {
    auto connection = NSXPCConnection::initWithMachServiceName(name);
    connection->setRemoteObjectInterface(NSXPCInterface::interfaceWithProtocol(remote));
    if (events != nullptr) {
      connection->setInvalidationHandler([events] { events->add("invalidated"); });
      connection->setInterruptionHandler([events] { events->add("interrupted"); });
    }
    connection->resume();
    clients_.push_back(connection);
    return connection;
  }

  std::string socketPath(const std::string& name) const { return runtime_ + "/" + name; }

  std::string runtime_;
  std::vector<std::shared_ptr<NSXPCListener>> listeners_;
  std::vector<std::shared_ptr<NSXPCConnection>> clients_;
};

Bytes indexBytes(std::uint32_t index) {
  return {static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8),
          static_cast<std::uint8_t>(index >> 16), static_cast<std::uint8_t>(index >> 24)};
}

TEST_F(XPCConnectionTest, ServesAnotherProcessInOrderAndSeesItLeave) {
  auto delegate = std::make_shared<AcceptingDelegate>();
  listen("velk.test.main", delegate);

  PeerProcess peer(peerProgram(), {"client", "velk.test.main", "300"});
  EXPECT_EQ(peer.readLine(), "reply");
  EXPECT_EQ(peer.wait(), 0);
  ASSERT_TRUE(delegate->events->waitFor("invalidated")) << "the peer's exit ends its connection";

  const auto received = delegate->object->received();
  ASSERT_EQ(received.size(), 301u);
  for (std::uint32_t i = 0; i < 300; ++i) {
    EXPECT_EQ(received[i].selector, "note:");
    EXPECT_EQ(received[i].arguments, std::vector<XPCValue>{indexBytes(i)}) << i;
  }
  EXPECT_EQ(received[300].selector, "echo:reply:");
  ASSERT_EQ(delegate->connections.size(), 1u);
  const auto& accepted = delegate->connections[0];
  EXPECT_EQ(accepted->processIdentifier(), peer.pid());
  for (const Received& r : received) EXPECT_EQ(r.current, accepted) << "current inside a handler";
  EXPECT_EQ(NSXPCConnection::currentConnection(), nullptr) << "unset outside";
}

TEST_F(XPCConnectionTest, MessagesTheExportedInterfaceDoesNotDeclareNeverArrive) {
  auto delegate = std::make_shared<AcceptingDelegate>();
  listen("velk.test.refuse", delegate);
  // The client believes in a protocol that differs from what the server exports.
  const XPCProtocolDescription believed{
      "Believed",
      {{"unknown:", {XPCValueKind::data}, std::nullopt},
       {"note:", {XPCValueKind::boolean}, std::nullopt},
       {"flag:reply:", {XPCValueKind::data}, XPCValueKind::boolean},
       {"hold:reply:", {}, XPCValueKind::data},
       {"echo:reply:", {XPCValueKind::data}, XPCValueKind::data}}};
  auto client = connect("velk.test.refuse", believed);
  auto proxy = client->remoteObjectProxy();
  EXPECT_TRUE(proxy.send("unknown:", {Bytes{1}}));
  EXPECT_TRUE(proxy.send("note:", {true}));
  EXPECT_TRUE(proxy.send("flag:reply:", {Bytes{1}}, [](const XPCValue&) { ADD_FAILURE(); }));
  EXPECT_TRUE(proxy.send("hold:reply:", {}, [](const XPCValue&) { ADD_FAILURE(); }));
  const auto echoed = request(client, "echo:reply:", Bytes{9});
  ASSERT_TRUE(echoed->wait());
  EXPECT_EQ(echoed->reply, XPCValue(Bytes{9}));

  const auto received = delegate->object->received();
  ASSERT_EQ(received.size(), 1u) << "only the declared message";
  EXPECT_EQ(received[0].selector, "echo:reply:");

  // The sending side refuses what its own remote interface does not declare.
  struct Case {
    const char* what;
    std::string selector;
    std::vector<XPCValue> arguments;
  };
  const Case refused[] = {{"undeclared", "other:", {Bytes{}}},
                          {"int64 for data", "unknown:", {std::int64_t{1}}},
                          {"method with a reply sent one-way", "echo:reply:", {Bytes{}}}};
  for (const Case& c : refused) EXPECT_FALSE(proxy.send(c.selector, c.arguments)) << c.what;
}

TEST_F(XPCConnectionTest, CarriesMoreThanOneMebibyteAndEndsAConnectionThatSendsAnOversizedFrame) {
  auto delegate = std::make_shared<AcceptingDelegate>();
  listen("velk.test.cap", delegate);
  auto client = connect("velk.test.cap", testing::xpcTestProtocol());
  const Bytes large(1'048'577, 0x5A);
  const auto echoed = request(client, "echo:reply:", large);
  ASSERT_TRUE(echoed->wait());
  EXPECT_EQ(echoed->reply, XPCValue(large));

  auto raw = xpc::connectTo(socketPath("velk.test.cap"));
  ASSERT_TRUE(raw);
  ASSERT_TRUE(testing::answerHello(*raw.value));
  const std::uint32_t length = kMaxFrameBodyBytes + 1;
  const std::uint8_t header[] = {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                                 static_cast<std::uint8_t>(length >> 16),
                                 static_cast<std::uint8_t>(length >> 24)};
  ASSERT_EQ(::write(raw.value->get(), header, sizeof header), 4);
  ASSERT_TRUE(delegate->events->waitFor("invalidated"));
  char byte;
  EXPECT_EQ(::read(raw.value->get(), &byte, 1), 0) << "disconnected";

  EXPECT_EQ(delegate->events->count("invalidated"), 1u) << "the other connection goes on";
  const auto again = request(client, "flag:reply:", true);
  ASSERT_TRUE(again->wait());
  EXPECT_EQ(again->reply, XPCValue(false));
  EXPECT_FALSE(again->error.has_value());
}

TEST_F(XPCConnectionTest, ClientIsInterruptedWhenTheServiceExitsAndConnectsAgain) {
  auto events = std::make_shared<Events>();
  auto server = std::make_unique<PeerProcess>(peerProgram(), std::vector<std::string>{"serve", "velk.test.peer"});
  ASSERT_EQ(server->readLine(), "ready");
  auto client = connect("velk.test.peer", testing::xpcTestProtocol(), events);
  const auto first = request(client, "echo:reply:", Bytes{'a'});
  ASSERT_TRUE(first->wait());
  EXPECT_EQ(first->reply, XPCValue(Bytes{'a'}));

  const auto held = request(client, "hold:reply:", Bytes{'b'});
  server->kill();
  server->wait();
  ASSERT_TRUE(events->waitFor("interrupted"));
  ASSERT_TRUE(held->wait());
  ASSERT_TRUE(held->error.has_value()) << "the reply never came";
  EXPECT_EQ(held->error->domain, NSCocoaErrorDomain);
  EXPECT_EQ(held->error->code, NSXPCConnectionInterrupted);
  EXPECT_FALSE(held->error->localizedDescription.empty());

  server = std::make_unique<PeerProcess>(peerProgram(), std::vector<std::string>{"serve", "velk.test.peer"});
  ASSERT_EQ(server->readLine(), "ready");
  const auto second = request(client, "echo:reply:", Bytes{'c'});
  ASSERT_TRUE(second->wait());
  EXPECT_EQ(second->reply, XPCValue(Bytes{'c'}));
  EXPECT_EQ(events->count("invalidated"), 0u);
  EXPECT_EQ(held->calls, 1) << "error handler once, reply never";

  client->invalidate();
  ASSERT_TRUE(events->waitFor("invalidated"));
  const auto late = request(client, "echo:reply:", Bytes{'d'});
  ASSERT_TRUE(late->wait());
  ASSERT_TRUE(late->error.has_value());
  EXPECT_EQ(late->error->code, NSXPCConnectionInvalid);
}

TEST_F(XPCConnectionTest, PeerThatStopsReadingNeitherBlocksTheSenderNorGrowsItsQueue) {
  auto listening = xpc::listenAt(socketPath("velk.test.stuck"));
  ASSERT_TRUE(listening);
  auto events = std::make_shared<Events>();
  auto client = connect("velk.test.stuck", testing::xpcTestProtocol(), events);
  auto accepted = xpc::acceptOn(*listening.value);  // and never read
  ASSERT_TRUE(accepted);

  struct Errors {
    std::mutex lock;
    std::vector<NSError> seen;
  };
  auto errors = std::make_shared<Errors>();
  auto proxy = client->remoteObjectProxyWithErrorHandler([errors, events](const NSError& error) {
    {
      std::lock_guard guard(errors->lock);
      errors->seen.push_back(error);
    }
    events->add("error");
  });
  constexpr int kSends = 40;
  for (int i = 0; i < kSends; ++i) ASSERT_TRUE(proxy.send("note:", {Bytes(1 << 20)}));
  // 8 MiB of queue takes seven of these; the rest are refused as they come.
  ASSERT_TRUE(events->waitFor("error", kSends - 9));
  {
    std::lock_guard guard(errors->lock);
    for (const NSError& error : errors->seen) {
      EXPECT_EQ(error.domain, NSPOSIXErrorDomain);
      EXPECT_EQ(error.code, ENOBUFS);
    }
  }
  EXPECT_EQ(events->count("interrupted") + events->count("invalidated"), 0u) << "the connection stays";
}

// Messages a thread sends under a deferral are written when the outermost deferral ends, in order;
// another thread's messages go meanwhile; a held message whose connection ended is reported.
TEST_F(XPCConnectionTest, MessagesSentUnderADeferralAreWrittenWhenItEnds) {
  auto delegate = std::make_shared<AcceptingDelegate>();
  listen("velk.test.deferred", delegate);
  auto client = connect("velk.test.deferred", testing::xpcTestProtocol());
  auto events = std::make_shared<Events>();
  auto proxy = client->remoteObjectProxyWithErrorHandler(
      [events](const NSError& error) { events->add("error " + std::to_string(error.code)); });
  // The peer has handled everything written before this returns, since a connection keeps order.
  const auto roundTripFromAnotherThread = [&](std::uint8_t mark) {
    std::thread([&] { ASSERT_TRUE(request(client, "echo:reply:", Bytes{mark})->wait()); }).join();
  };
  const auto selectors = [&] {
    std::vector<std::string> seen;
    for (const Received& r : delegate->object->received()) seen.push_back(r.selector);
    return seen;
  };
  roundTripFromAnotherThread(0);
  {
    const ScopedSendDeferral outer;
    ASSERT_TRUE(proxy.send("note:", {indexBytes(1)}));
    {
      const ScopedSendDeferral inner;
      ASSERT_TRUE(proxy.send("note:", {indexBytes(2)}));
    }
    roundTripFromAnotherThread(3);
    EXPECT_EQ(selectors(), (std::vector<std::string>{"echo:reply:", "echo:reply:"}))
        << "nothing held is written before the outermost deferral ends";
  }
  ASSERT_TRUE(delegate->object->waitForCount(4));
  const auto received = delegate->object->received();
  EXPECT_EQ(received[2].arguments, std::vector<XPCValue>{indexBytes(1)});
  EXPECT_EQ(received[3].arguments, std::vector<XPCValue>{indexBytes(2)});

  {
    const ScopedSendDeferral deferral;
    ASSERT_TRUE(proxy.send("note:", {indexBytes(4)}));
    client->invalidate();
  }
  EXPECT_TRUE(events->waitFor("error " + std::to_string(NSXPCConnectionInvalid)));
}

// Writes `bytes` from `offset` without blocking, waiting for room up to `waitMs` at a time; stops
// when the peer takes nothing for that long. Returns the new offset.
std::size_t writeWhileRead(int fd, const Bytes& bytes, std::size_t offset, int waitMs) {
  while (offset < bytes.size()) {
    const ssize_t sent = ::send(fd, bytes.data() + offset, bytes.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      offset += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno != EAGAIN) break;
    pollfd room{fd, POLLOUT, 0};
    if (::poll(&room, 1, waitMs) != 1) break;
  }
  return offset;
}

TEST_F(XPCConnectionTest, ReceiverThatFallsBehindStopsReading) {
  auto delegate = std::make_shared<AcceptingDelegate>();
  listen("velk.test.slow", delegate);
  delegate->object->setGateClosed(true);  // the first note: holds the connection's queue
  auto raw = xpc::connectTo(socketPath("velk.test.slow"));
  ASSERT_TRUE(raw);
  ASSERT_TRUE(testing::answerHello(*raw.value));
  constexpr int kFrames = 40;
  constexpr std::size_t kPayload = 1 << 20;
  Bytes stream;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(appendFrame({XPCMessage::Kind::kInvocation, 0, "note:", {Bytes(kPayload, static_cast<std::uint8_t>(i))}}, stream));
  }
  // Offered 40 MiB, the receiver takes what its queue may hold (8 MiB), one frame being decoded
  // and what the socket buffers, then nothing more while its queue is stuck.
  const std::size_t taken = writeWhileRead(raw.value->get(), stream, 0, 300);
  EXPECT_LT(taken, std::size_t{16} << 20);

  delegate->object->setGateClosed(false);
  EXPECT_EQ(writeWhileRead(raw.value->get(), stream, taken, 60'000), stream.size());
  ASSERT_TRUE(delegate->object->waitForCount(kFrames));
  const auto received = delegate->object->received();
  ASSERT_EQ(received.size(), std::size_t{kFrames}) << "nothing lost once it reads again";
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(std::get<Bytes>(received[i].arguments[0])[0], i);
  }
}

TEST_F(XPCConnectionTest, ServiceListenerServesTheSocketItWasStartedWith) {
  auto listening = xpc::listenAt(socketPath("velk.test.service"));
  ASSERT_TRUE(listening);
  PeerProcess service(peerProgram(), {"service"}, listening.value->get());
  auto client = connect("velk.test.service", testing::xpcTestProtocol());
  const auto echoed = request(client, "echo:reply:", Bytes{'s'});
  ASSERT_TRUE(echoed->wait());
  EXPECT_EQ(echoed->reply, XPCValue(Bytes{'s'}));

  PeerProcess orphan(peerProgram(), {"service"});
  EXPECT_EQ(orphan.wait(), EXIT_FAILURE) << "a service without a socket cannot serve";
}


// Forwards to the real backend and records which programs a whole validity check (the one that
// hashes program bytes) was asked about.
class RecordingSecurityBackend : public SecurityBackend {
 public:
  explicit RecordingSecurityBackend(SecurityBackend& real) : real_(real) {}
  OSStatus SecStaticCodeCreateWithPath(const std::string& path, SecCSFlags flags,
                                       SecStaticCodeRef& code) override {
    return real_.SecStaticCodeCreateWithPath(path, flags, code);
  }
  OSStatus SecStaticCodeCheckValidity(const SecStaticCodeRef& code, SecCSFlags flags,
                                      const SecRequirementRef& requirement) override {
    return real_.SecStaticCodeCheckValidity(code, flags, requirement);
  }
  OSStatus SecCodeCopySelf(SecCSFlags flags, SecCodeRef& self) override {
    return real_.SecCodeCopySelf(flags, self);
  }
  OSStatus SecCodeCopyStaticCode(const SecCodeRef& code, SecCSFlags flags,
                                 SecStaticCodeRef& staticCode) override {
    return real_.SecCodeCopyStaticCode(code, flags, staticCode);
  }
  OSStatus SecCodeCopyGuestWithAttributes(const SecCodeRef& host, const PropertyList& attributes,
                                          SecCSFlags flags, SecCodeRef& guest) override {
    return real_.SecCodeCopyGuestWithAttributes(host, attributes, flags, guest);
  }
  OSStatus SecCodeCheckValidity(const SecCodeRef& code, SecCSFlags flags,
                                const SecRequirementRef& requirement) override {
    {
      std::lock_guard guard(lock_);
      wholeChecks_.push_back(code->path());
    }
    return real_.SecCodeCheckValidity(code, flags, requirement);
  }
  OSStatus SecCodeCopySigningInformation(const SecStaticCodeRef& code, SecCSFlags flags,
                                         std::optional<PropertyList>& information) override {
    return real_.SecCodeCopySigningInformation(code, flags, information);
  }
  OSStatus SecRequirementCreateWithString(const std::string& text, SecCSFlags flags,
                                          SecRequirementRef& requirement) override {
    return real_.SecRequirementCreateWithString(text, flags, requirement);
  }
  std::vector<std::string> wholeChecks() const {
    std::lock_guard guard(lock_);
    return wholeChecks_;
  }

 private:
  SecurityBackend& real_;
  mutable std::mutex lock_;
  std::vector<std::string> wholeChecks_;  // guarded by lock_
};

std::string executableOf(pid_t pid) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

// Peers checked against the container application's requirement by the real code-signing
// stand-in, with the test peer signed in various ways.
class SignedPeerTest : public XPCConnectionTest {
 protected:
  std::string signedAs(const std::string& name, const std::string& identifier,
                       const SigningIdentity* identity) const {
    SigningOptions options;
    options.identifier = identifier;
    options.identity = identity;
    return pki_.signedCopy(peerProgram(), name, options);
  }

  // Serves `service` with the requirement on the listener (as the filter does) or on each
  // connection (as the inventory service does).
  std::shared_ptr<AcceptingDelegate> serve(const std::string& service, bool onListener = true) {
    auto delegate = std::make_shared<AcceptingDelegate>();
    if (!onListener) delegate->connectionRequirement = requirement_;
    listen(service, delegate, onListener ? requirement_ : "");
    return delegate;
  }
  void expectAppServed(const std::string& service, const std::shared_ptr<AcceptingDelegate>& delegate) {
    const std::size_t before = delegate->object->received().size();
    PeerProcess app(app_, {"client", service, "1"});
    EXPECT_EQ(app.readLine(), "reply");
    EXPECT_EQ(app.wait(), 0);
    const auto received = delegate->object->received();
    ASSERT_EQ(received.size(), before + 2) << "a note and the echo";
    for (std::size_t i = before; i < received.size(); ++i) {
      EXPECT_EQ(received[i].current->processIdentifier(), app.pid());
    }
  }

  const testing::TestPki pki_;
  LinuxSecurityBackend real_{pki_.anchors()};
  RecordingSecurityBackend security_{real_};
  ScopedSecurityBackend installedSecurity_{security_};
  CodeSigningPeerValidator validator_;
  const std::string requirement_ =
      std::string("anchor apple generic and identifier \"velk-app\" and certificate leaf[subject.OU] = \"") +
      testing::kTeam + "\"";
  const std::string app_ = signedAs("app", "velk-app", &pki_.teamLeaf());
  const std::string unsigned_ = pki_.copy(peerProgram(), "unsigned");
};

TEST_F(SignedPeerTest, OnlyAPeerSignedAsTheAppByTheTeamIsServed) {
  ScopedXPCPeerValidator installedValidator(validator_);
  struct Case {
    const char* what;
    std::string program;
    bool served;
  };
  const Case cases[] = {
      {"velk-app of the team", app_, true},
      {"unsigned", unsigned_, false},
      {"ad-hoc", signedAs("adhoc", "velk-app", nullptr), false},
      {"other team", signedAs("other-team", "velk-app", &pki_.otherTeamLeaf()), false},
      {"other identifier", signedAs("other-id", "velk-other", &pki_.teamLeaf()), false},
  };
  // The filter sets the requirement on its listener, the inventory helper on each connection.
  for (const bool onListener : {true, false}) {
    SCOPED_TRACE(onListener ? "listener requirement" : "connection requirement");
    const std::string service = onListener ? "velk.test.signed.listener" : "velk.test.signed.connection";
    auto delegate = std::make_shared<AcceptingDelegate>();
    if (!onListener) delegate->connectionRequirement = requirement_;
    listen(service, delegate, onListener ? requirement_ : "");

    pid_t servedPid = 0;
    for (const Case& c : cases) {
      PeerProcess peer(c.program, {"client", service, "2"});
      const std::string outcome = peer.readLine();
      const int status = peer.wait();
      if (c.served) {
        EXPECT_EQ(outcome, "reply") << c.what;
        EXPECT_EQ(status, 0) << c.what;
        servedPid = peer.pid();
      } else {
        EXPECT_EQ(outcome.rfind("error NSCocoaErrorDomain ", 0), 0u) << c.what << ": " << outcome;
        EXPECT_EQ(status, 3) << c.what;
      }
    }
    const auto received = delegate->object->received();
    ASSERT_EQ(received.size(), 3u) << "two notes and the echo, all from the app";
    for (const Received& r : received) EXPECT_EQ(r.current->processIdentifier(), servedPid);
    if (onListener) {
      EXPECT_EQ(delegate->events->count("accepted"), 1u) << "refused before the delegate";
    }
  }
}

// Checks a peer only once it runs `program`: the exec race at its worst for the server, where
// the check sees the signed program in the process that wrote the first requests.
// Whether execve has written process `pid`'s auxiliary vector, which it does after the new
// program's credentials are in place: before, the vector holds only its end entry.
bool auxiliaryVectorWritten(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/auxv", std::ios::binary);
  char bytes[4 * sizeof(unsigned long)];
  file.read(bytes, sizeof bytes);
  return static_cast<std::size_t>(file.gcount()) > 2 * sizeof(unsigned long);
}

class AfterExecValidator : public XPCPeerValidator {
 public:
  AfterExecValidator(XPCPeerValidator& real, std::string program)
      : real_(real), program_(std::move(program)) {}
  bool peerSatisfiesRequirement(const audit_token_t& peer, const std::string& requirement) override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The executable changes early in execve, before the new program's credentials (its
    // set-group-ID start) and its auxiliary vector (its secure mode) are in place: wait for both.
    const pid_t pid = audit_token_to_pid(peer);
    while ((executableOf(pid) != program_ || !auxiliaryVectorWritten(pid)) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return real_.peerSatisfiesRequirement(peer, requirement);
  }

 private:
  XPCPeerValidator& real_;
  const std::string program_;
};

TEST_F(SignedPeerTest, RequestsWrittenBeforeAnExecIntoTheAppAndByAChildKeepingTheSocketAreRefused) {
  AfterExecValidator afterExec(validator_, app_);
  ScopedXPCPeerValidator installedValidator(afterExec);
  auto delegate = serve("velk.test.exec");
  PeerProcess attacker(unsigned_, {"exec-race", "velk.test.exec", app_});
  EXPECT_EQ(attacker.readLine(), "ended") << "the child's connection was ended";
  EXPECT_TRUE(delegate->events->waitFor("invalidated"));
  EXPECT_EQ(delegate->events->count("accepted"), 1u) << "the check saw the app";
  EXPECT_TRUE(delegate->object->received().empty()) << "nothing was delivered";
  attacker.closeInput();
  EXPECT_EQ(attacker.wait(), 0);
  expectAppServed("velk.test.exec", delegate);
}

// Writes a note and an echo request on `socket` and waits for the service to close it; false
// when it stays open.
bool requestsEndTheConnection(const UniqueFd& socket) {
  Bytes frames;
  appendFrame({XPCMessage::Kind::kInvocation, 0, "note:", {Bytes{1}}}, frames);
  appendFrame({XPCMessage::Kind::kInvocation, 9, "echo:reply:", {Bytes{2}}}, frames);
  if (const int error = xpc::writeAllNow(socket, frames); error != 0) {
    ADD_FAILURE() << "write: " << std::strerror(error);
    return false;
  }
  for (;;) {
    pollfd readable{socket.get(), POLLIN, 0};
    if (::poll(&readable, 1, 60'000) != 1) return false;
    char byte;
    const ssize_t count = ::read(socket.get(), &byte, 1);
    if (count <= 0) return true;
  }
}

TEST_F(SignedPeerTest, ASocketPassedOnOrTakenFromTheAppServesNobodyElse) {
  ScopedXPCPeerValidator installedValidator(validator_);
  auto delegate = serve("velk.test.passed");

  // The app hands its connected socket to this (unsigned) process and stays.
  auto rendezvous = xpc::listenAt(socketPath("rendezvous"));
  ASSERT_TRUE(rendezvous);
  PeerProcess passer(app_, {"pass-fd", "velk.test.passed", socketPath("rendezvous")});
  auto from = xpc::acceptOn(*rendezvous.value);
  ASSERT_TRUE(from);
  char byte;
  alignas(cmsghdr) char control[256];  // the writer's credentials come along
  iovec data{&byte, 1};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ASSERT_EQ(::recvmsg(from.value->get(), &message, MSG_CMSG_CLOEXEC), 1);
  UniqueFd passed;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    if (header->cmsg_type == SCM_RIGHTS) passed.reset(fd);
    if (header->cmsg_type == 0x04) ::close(fd);  // SCM_PIDFD, which older headers lack
  }
  ASSERT_TRUE(passed.valid());
  EXPECT_EQ(passer.readLine(), "passed");
  EXPECT_TRUE(requestsEndTheConnection(passed)) << "SCM_RIGHTS";

  // This process takes the app's socket out of it.
  PeerProcess holder(app_, {"hold", "velk.test.passed"});
  const std::string line = holder.readLine();
  ASSERT_EQ(line.rfind("fd ", 0), 0u) << line;
  const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, holder.pid(), 0)));
  ASSERT_TRUE(pidfd.valid());
  const UniqueFd taken(static_cast<int>(
      ::syscall(SYS_pidfd_getfd, pidfd.get(), std::stoi(line.substr(3)), 0)));
  ASSERT_TRUE(taken.valid()) << std::strerror(errno);
  EXPECT_TRUE(requestsEndTheConnection(taken)) << "pidfd_getfd";

  EXPECT_TRUE(delegate->events->waitFor("invalidated", 2));
  EXPECT_TRUE(delegate->object->received().empty()) << "nothing was delivered";
  passer.closeInput();
  holder.closeInput();
  expectAppServed("velk.test.passed", delegate);
}

TEST_F(SignedPeerTest, AnAppWithALibraryPreloadedFromAFolderOthersMayWriteIsRefused) {
  ScopedXPCPeerValidator installedValidator(validator_);
  auto delegate = serve("velk.test.preload");
  // The runtime folder lies in /tmp, which everyone may write.
  const std::string library = runtime_ + "/libpreloaded.so";
  std::filesystem::copy_file(std::string(VELK_BINARY_DIR) + "/libvelk-xpc-preload.so", library);
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asanBefore = asan != nullptr ? asan : "";
  ::setenv("LD_PRELOAD", library.c_str(), 1);
  // The library comes before ASan's runtime in a sanitized build.
  ::setenv("ASAN_OPTIONS", (asanBefore + ":verify_asan_link_order=0").c_str(), 1);
  PeerProcess injected(app_, {"client", "velk.test.preload", "1"});
  ::unsetenv("LD_PRELOAD");
  if (asan != nullptr) {
    ::setenv("ASAN_OPTIONS", asanBefore.c_str(), 1);
  } else {
    ::unsetenv("ASAN_OPTIONS");
  }
  const std::string outcome = injected.readLine();
  EXPECT_EQ(outcome.rfind("error NSCocoaErrorDomain ", 0), 0u) << outcome;
  EXPECT_EQ(injected.wait(), 3);
  EXPECT_EQ(delegate->events->count("accepted"), 0u);
  EXPECT_TRUE(delegate->object->received().empty());
  expectAppServed("velk.test.preload", delegate);
}

// A copy of the test peer grown to 2 GiB of sparse zeros and marked "velk-app" by a code
// directory of its own making, ad-hoc or signed by `identity` (no key of the team needed):
// hashing it would take seconds.
std::string bigProgram(const std::string& directory, const std::string& name,
                       const SigningIdentity* identity) {
  const std::string path = directory + "/" + name;
  std::filesystem::copy_file(peerProgram(), path);
  const std::uint64_t programSize = std::uint64_t{2} << 30;
  std::filesystem::resize_file(path, programSize);
  CodeDirectory codeDirectory;
  codeDirectory.identifier = "velk-app";
  codeDirectory.codeLimit = programSize;
  const auto directoryBytes = encodeCodeDirectory(codeDirectory);
  const auto cms = identity != nullptr ? cmsSign(directoryBytes, *identity).value()
                                       : std::vector<std::uint8_t>();
  const auto footer = encodeSignatureFooter(static_cast<std::uint32_t>(directoryBytes.size()),
                                            static_cast<std::uint32_t>(cms.size()));
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(reinterpret_cast<const char*>(directoryBytes.data()),
            static_cast<std::streamsize>(directoryBytes.size()));
  out.write(reinterpret_cast<const char*>(cms.data()), static_cast<std::streamsize>(cms.size()));
  out.write(reinterpret_cast<const char*>(footer.data()), static_cast<std::streamsize>(footer.size()));
  out.close();
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

TEST_F(SignedPeerTest, BigProgramsAreRefusedBeforeAnythingIsHashed) {
  ScopedXPCPeerValidator installedValidator(validator_);
  auto delegate = serve("velk.test.big");
  std::vector<std::unique_ptr<PeerProcess>> bogus;
  for (int i = 0; i < 4; ++i) {
    // The last carries the team's name in a certificate that no trusted root issued.
    const std::string program = bigProgram(runtime_, "big" + std::to_string(i),
                                           i == 3 ? &pki_.untrustedLeaf() : nullptr);
    bogus.push_back(std::make_unique<PeerProcess>(program, std::vector<std::string>{"client", "velk.test.big", "1"}));
  }
  expectAppServed("velk.test.big", delegate);
  for (const auto& peer : bogus) {
    const std::string outcome = peer->readLine();
    EXPECT_EQ(outcome.rfind("error NSCocoaErrorDomain ", 0), 0u) << outcome;
  }
  EXPECT_EQ(delegate->object->received().size(), 2u) << "only the app's";
  for (const std::string& checked : security_.wholeChecks()) {
    EXPECT_EQ(checked, app_) << "hashed";
  }
}

// Holds the check of every peer that runs `program` until released.
class HeldValidator : public XPCPeerValidator {
 public:
  HeldValidator(XPCPeerValidator& real, std::string program)
      : real_(real), program_(std::move(program)) {}
  // Checks under way when the test ends are waited for by the scope that installed this.
  bool peerSatisfiesRequirement(const audit_token_t& peer, const std::string& requirement) override {
    if (executableOf(audit_token_to_pid(peer)) == program_) {
      std::unique_lock guard(lock_);
      ++held_;
      changed_.notify_all();
      changed_.wait_for(guard, std::chrono::seconds(60), [&] { return released_; });
    }
    return real_.peerSatisfiesRequirement(peer, requirement);
  }
  bool waitUntilHolding(int count) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(60), [&] { return held_ >= count; });
  }
  void release() {
    std::lock_guard guard(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  XPCPeerValidator& real_;
  const std::string program_;
  std::mutex lock_;
  std::condition_variable changed_;
  int held_ = 0;           // guarded by lock_
  bool released_ = false;  // guarded by lock_
};

TEST_F(SignedPeerTest, APeerWhoseCheckTakesLongDelaysNoOther) {
  const std::string slow = signedAs("slow", "velk-app", &pki_.teamLeaf());
  HeldValidator held(validator_, slow);
  ScopedXPCPeerValidator installedValidator(held);
  auto delegate = serve("velk.test.held");
  PeerProcess first(slow, {"client", "velk.test.held", "1"});
  PeerProcess second(slow, {"client", "velk.test.held", "1"});
  ASSERT_TRUE(held.waitUntilHolding(2));
  expectAppServed("velk.test.held", delegate);
  held.release();
  EXPECT_EQ(first.readLine(), "reply");
  EXPECT_EQ(second.readLine(), "reply");
}


// Polls until `condition` holds, up to a bound only a hang reaches.
bool eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::size_t threadCount() {
  std::error_code error;
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/task", error), std::filesystem::directory_iterator()));
}

// The app run in user and PID namespaces of the attacker's making, where a sibling holds
// CAP_SYS_ADMIN and writes with credentials that name the app.
TEST_F(SignedPeerTest, AnAppInNamespacesOfItsOwnMakingIsRefusedWhateverItsCredentialsSay) {
  AfterExecValidator afterExec(validator_, app_);
  ScopedXPCPeerValidator installedValidator(afterExec);
  for (const bool onListener : {true, false}) {
    SCOPED_TRACE(onListener ? "listener requirement" : "connection requirement");
    const std::string service = onListener ? "velk.test.userns.listener" : "velk.test.userns.connection";
    auto delegate = serve(service, onListener);
    PeerProcess attacker(unsigned_, {"hostile", "userns", service, "1", app_, "idle"});
    const std::string outcome = attacker.readLine();
    if (outcome.starts_with("no user namespace")) {
      GTEST_SKIP() << "this kernel lets no process make user and PID namespaces (" << outcome
                   << "), so the attack cannot be made";
    }
    EXPECT_EQ(outcome, "closed") << "the sibling's connection was ended";
    EXPECT_TRUE(delegate->object->received().empty()) << "nothing was delivered";
    attacker.closeInput();
    EXPECT_EQ(attacker.wait(), 0);
    expectAppServed(service, delegate);
  }
}

TEST_F(SignedPeerTest, AnAppWithCodeWrittenIntoALibraryItMapsIsRefused) {
  ScopedXPCPeerValidator installedValidator(validator_);
  for (const bool onListener : {true, false}) {
    SCOPED_TRACE(onListener ? "listener requirement" : "connection requirement");
    const std::string service = onListener ? "velk.test.rewritten.listener" : "velk.test.rewritten.connection";
    auto delegate = serve(service, onListener);
    // Written by the app itself (as a library it preloaded would, before unmapping itself), and
    // through /proc/PID/mem (as ptrace or another process would).
    for (const std::string kind : {"rewritten", "rewritten-mem"}) {
      PeerProcess attacker(app_, {"hostile", kind, service, "1"});
      EXPECT_EQ(attacker.readLine(), "closed") << kind;
      attacker.closeInput();
      EXPECT_EQ(attacker.wait(), 0) << kind;
    }
    EXPECT_TRUE(delegate->object->received().empty()) << "nothing was delivered";

    // Code written once the app is served is seen before its next batch.
    PeerProcess late(app_, {"client-rewriting", service});
    EXPECT_EQ(late.readLine(), "reply");
    const std::string after = late.readLine();
    EXPECT_EQ(after.rfind("error NSCocoaErrorDomain ", 0), 0u) << after;
    EXPECT_EQ(late.wait(), 0);
    EXPECT_EQ(delegate->object->received().size(), 1u) << "only the echo before the write";
    expectAppServed(service, delegate);
  }
}

// The app's connections held by a child that never answers a hello: they wait without a thread
// each, at most kMaxHellosPerUser of a user, the oldest giving way, until their deadline.
TEST_F(SignedPeerTest, HellosNeverAnsweredAreCappedPerUserAndEndAtTheirDeadline) {
  const auto clock = std::make_shared<testing::ManualDispatchClock>();
  ScopedDispatchClock installedClock(clock);
  // Checked once they are the app, as an attacker would time it.
  AfterExecValidator afterExec(validator_, app_);
  ScopedXPCPeerValidator installedValidator(afterExec);
  auto delegate = serve("velk.test.silent");
  const std::size_t threadsBefore = threadCount();
  constexpr std::size_t kOver = 6;
  const std::size_t hostile = xpc::kMaxHellosPerUser + kOver;
  PeerProcess attacker(unsigned_, {"hostile", "silent", "velk.test.silent", std::to_string(hostile), app_, "idle"});
  EXPECT_EQ(attacker.readLine(), "connected " + std::to_string(hostile));
  for (std::size_t i = 0; i < kOver; ++i) EXPECT_EQ(attacker.readLine(), "closed") << "crowded out";
  xpc::HelloWaiter& waiter = xpc::HelloWaiter::shared();
  EXPECT_TRUE(eventually([&] { return waiter.waitingCount() == xpc::kMaxHellosPerUser; }));
  EXPECT_TRUE(eventually([&] { return threadCount() < threadsBefore + xpc::kMaxHellosPerUser / 4; }))
      << "a waiting connection costs no thread: " << threadCount() << " threads, " << threadsBefore
      << " before";

  expectAppServed("velk.test.silent", delegate);
  EXPECT_EQ(attacker.readLine(), "closed") << "the app's connection took the oldest one's place";
  clock->advance(xpc::kHelloDeadline);
  for (std::size_t i = 1; i < xpc::kMaxHellosPerUser; ++i) {
    ASSERT_EQ(attacker.readLine(), "closed") << "the deadline ends the rest";
  }
  EXPECT_TRUE(eventually([&] { return waiter.waitingCount() == 0; }));
  expectAppServed("velk.test.silent", delegate);
  EXPECT_EQ(delegate->object->received().size(), 4u) << "only the app's";
  attacker.closeInput();
}

TEST_F(SignedPeerTest, APeerThatHangsUpBeforeItsCheckIsNotLoggedAsRefused) {
  auto log = testing::CapturingLogSink::install();
  // This test program is not signed: its connections fail the check once it runs.
  HeldValidator held(validator_, executableOf(::getpid()));
  ScopedXPCPeerValidator installedValidator(held);
  serve("velk.test.left");
  auto leaving = xpc::connectTo(socketPath("velk.test.left"));
  auto staying = xpc::connectTo(socketPath("velk.test.left"));
  ASSERT_TRUE(leaving && staying);
  ASSERT_TRUE(held.waitUntilHolding(2));
  leaving.value->reset();
  // Done writing, not gone: it can still be answered.
  ASSERT_EQ(::shutdown(staying.value->get(), SHUT_WR), 0);
  held.release();
  const auto logged = [&](os_log_type_t type, const std::string& start) {
    std::size_t count = 0;
    for (const LogEntry& entry : log->entries("velk.platform", "xpc")) {
      count += entry.type == type && entry.format.starts_with(start) ? 1 : 0;
    }
    return count;
  };
  ASSERT_TRUE(eventually([&] {
    return logged(OS_LOG_TYPE_ERROR, "Refused peer") + logged(OS_LOG_TYPE_DEBUG, "Peer %{public}d left") == 2;
  }));
  EXPECT_EQ(logged(OS_LOG_TYPE_ERROR, "Refused peer"), 1u) << "the peer still there, done writing";
  EXPECT_EQ(logged(OS_LOG_TYPE_DEBUG, "Peer %{public}d left before its check"), 1u) << "the one gone";
}


// A process with tens of thousands of mappings makes every look at them cost: the check reads a
// bounded number and refuses the rest unread. Few mappings of data are no reason to refuse.
TEST_F(SignedPeerTest, APeerWithMoreMappingsThanTheCheckReadsIsRefused) {
  ScopedXPCPeerValidator installedValidator(validator_);
  auto delegate = serve("velk.test.mappings");
  struct Case {
    int mappings;
    bool served;
  };
  for (const Case c : {Case{100, true}, Case{65'000, false}}) {
    SCOPED_TRACE(std::to_string(c.mappings) + " mappings");
    const std::size_t before = delegate->object->received().size();
    PeerProcess peer(app_, {"hostile", "mappings", "velk.test.mappings", "1",
                            std::to_string(c.mappings)});
    if (c.served) {
      EXPECT_TRUE(eventually([&] { return delegate->object->received().size() == before + 2; }))
          << "its note and echo";
      peer.closeInput();
    } else {
      EXPECT_EQ(peer.readLine(), "closed");
      EXPECT_EQ(delegate->object->received().size(), before);
    }
    EXPECT_EQ(peer.wait(), 0);
  }
}

// Peers of other users, for a service running as root: throwaway users (no account needed) and a
// copy of the app set-group-ID to a group nobody has, as the bundle installs velk-app.
class OtherUsersTest : public SignedPeerTest {
 protected:
  static constexpr gid_t kAppGroup = 64990;
  static constexpr uid_t kFirstUser = 64900;

  void SetUp() override {
    SignedPeerTest::SetUp();
    if (::geteuid() != 0) {
      GTEST_SKIP() << "starting peers as other users and making a set-group-ID app need root";
    }
    // Other users may reach the services' sockets and run the programs.
    ASSERT_EQ(::chmod(runtime_.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(pki_.directory().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(app_.c_str(), 0755), 0);
    ASSERT_EQ(::chown(hardened_.c_str(), 0, kAppGroup), 0);
    ASSERT_EQ(::chmod(hardened_.c_str(), 02755), 0);
  }

  std::shared_ptr<AcceptingDelegate> serveEveryone(const std::string& service) {
    auto delegate = serve(service);
    EXPECT_EQ(::chmod(socketPath(service).c_str(), 0777), 0);
    return delegate;
  }

  // `command` run as user `user` (and group of the same number), with `environment` set.
  static std::vector<std::string> asUser(uid_t user, std::vector<std::string> command,
                                         const std::vector<std::string>& environment = {}) {
    std::vector<std::string> arguments{"--reuid=" + std::to_string(user),
                                       "--regid=" + std::to_string(user), "--clear-groups",
                                       "/usr/bin/env"};
    arguments.insert(arguments.end(), environment.begin(), environment.end());
    arguments.insert(arguments.end(), command.begin(), command.end());
    return arguments;
  }
  static constexpr const char* kSetpriv = "/usr/bin/setpriv";

  const std::string hardened_ = signedAs("hardened", "velk-app", &pki_.teamLeaf());
};

// Another user's app is served only when the kernel started it in secure mode: one that is not
// set-group-ID (steered by a preloaded library, say, which needs write no code) is refused; the
// hardened one is served, and its loader ignores a preload.
TEST_F(OtherUsersTest, AnotherUsersAppIsServedOnlyWhenItRunsHardened) {
  ScopedXPCPeerValidator installedValidator(validator_);
  auto delegate = serveEveryone("velk.test.users");
  const std::string library = pki_.directory() + "/libpreloaded.so";
  std::filesystem::copy_file(std::string(VELK_BINARY_DIR) + "/libvelk-xpc-preload.so", library);
  const std::vector<std::string> preload{"LD_PRELOAD=" + library,
                                         "ASAN_OPTIONS=verify_asan_link_order=0"};
  struct Case {
    const char* what;
    std::string program;
    std::vector<std::string> environment;
    bool served;
  };
  const Case cases[] = {
      {"not set-group-ID", app_, {}, false},
      {"not set-group-ID, a library preloaded", app_, preload, false},
      {"set-group-ID", hardened_, {}, true},
      {"set-group-ID, a library preloaded (its loader ignores it)", hardened_, preload, true},
  };
  for (const Case& c : cases) {
    const std::size_t before = delegate->object->received().size();
    PeerProcess peer(kSetpriv, asUser(kFirstUser, {c.program, "client", "velk.test.users", "1"},
                                      c.environment));
    const std::string outcome = peer.readLine();
    if (c.served) {
      EXPECT_EQ(outcome, "reply") << c.what;
      EXPECT_EQ(delegate->object->received().size(), before + 2) << c.what;
    } else {
      EXPECT_EQ(outcome.rfind("error NSCocoaErrorDomain ", 0), 0u) << c.what << ": " << outcome;
      EXPECT_EQ(delegate->object->received().size(), before) << c.what;
    }
    peer.wait();
  }
}

// A hardened app is not dumpable: a process of its own user cannot attach to it as a tracer,
// though it can to the same program started without the set-group-ID bit.
TEST_F(OtherUsersTest, AProcessOfTheSameUserCannotTraceTheHardenedApp) {
  struct Case {
    const char* what;
    std::string program;
    bool attached;
  };
  const Case cases[] = {{"set-group-ID", hardened_, false}, {"not set-group-ID", app_, true}};
  for (const Case& c : cases) {
    PeerProcess app(kSetpriv, asUser(kFirstUser, {c.program, "idle"}));
    // Attaching before the exec would trace setpriv or env.
    ASSERT_TRUE(eventually([&] { return executableOf(app.pid()) == c.program; })) << c.what;
    PeerProcess tracer(kSetpriv, asUser(kFirstUser, {peerProgram(), "attach", std::to_string(app.pid())}));
    const std::string outcome = tracer.readLine();
    EXPECT_EQ(outcome, c.attached ? "attached" : "refused Operation not permitted") << c.what;
    tracer.wait();
    app.closeInput();
    app.wait();
  }
}

// Sixteen users each hold 64 connections that never answer the hello (each user under its own
// cap): together they hold at most kMaxHellosWaiting, and the app of another user, who holds
// least, takes the place of a flooder's oldest and is served. The deadline never comes (the clock
// is the test's), so the flood stays for the whole test.
TEST_F(OtherUsersTest, UsersFloodingTogetherLeaveAnotherUsersAppServed) {
  const auto clock = std::make_shared<testing::ManualDispatchClock>();
  ScopedDispatchClock installedClock(clock);
  AfterExecValidator afterExec(validator_, hardened_);
  ScopedXPCPeerValidator installedValidator(afterExec);
  auto delegate = serveEveryone("velk.test.flood");
  constexpr int kUsers = 16;
  constexpr int kEach = 64;
  xpc::HelloWaiter& waiter = xpc::HelloWaiter::shared();
  std::vector<std::unique_ptr<PeerProcess>> flooders;
  const auto flood = [&](int user) {
    flooders.push_back(std::make_unique<PeerProcess>(
        kSetpriv, asUser(kFirstUser + 1 + static_cast<uid_t>(user),
                         {peerProgram(), "hostile", "silent", "velk.test.flood",
                          std::to_string(kEach), hardened_, "idle"})));
    EXPECT_EQ(flooders.back()->readLine(), "connected " + std::to_string(kEach));
  };
  // The first users one at a time, each within the admission queue's room, until the waits are
  // full: however slowly the checks run, none of these is turned away before its hello. What the
  // later users bring can then only take the place of a wait, never leave one empty.
  static_assert(xpc::kMaxHellosWaiting % kEach == 0);
  constexpr int kFilling = static_cast<int>(xpc::kMaxHellosWaiting / kEach);
  for (int i = 0; i < kFilling; ++i) {
    flood(i);
    EXPECT_TRUE(eventually([&] { return waiter.waitingCount() == static_cast<std::size_t>((i + 1) * kEach); }));
  }
  for (int i = kFilling; i < kUsers; ++i) flood(i);
  EXPECT_EQ(waiter.waitingCount(), xpc::kMaxHellosWaiting);

  PeerProcess app(kSetpriv, asUser(kFirstUser, {hardened_, "client", "velk.test.flood", "1"}));
  EXPECT_EQ(app.readLine(), "reply");
  EXPECT_EQ(app.wait(), 0);
  EXPECT_EQ(delegate->object->received().size(), 2u) << "only the app's note and echo";
  EXPECT_LE(waiter.waitingCount(), xpc::kMaxHellosWaiting);
  for (auto& flooder : flooders) flooder->closeInput();
  clock->advance(xpc::kHelloDeadline);
  EXPECT_TRUE(eventually([&] { return waiter.waitingCount() == 0; }));
}

}  // namespace
}  // namespace platform

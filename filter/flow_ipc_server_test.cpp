/*
 * Exercises FlowIPCServer end to end over real local sockets. Each test points VELK_RUNTIME_DIR at
 * a temporary directory, installs a fake signing identity, a requirement validator and a capturing
 * log sink, and writes an Info.plist naming the Mach service. It then builds a server over a
 * policy store kept in a temporary home. AppClient plays the container application: it dials that
 * service, calls the provider's selectors and records every message pushed back, so tests wait on
 * recorded selectors instead of fixed sleeps. The fixture's destructor resets the main bundle and
 * the environment so that no test leaks its setup into the next.
 */
#include "filter/flow_ipc_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/flow_protocols.h"
#include "filter/testing/app_requirement.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/ns_bundle.h"
#include "platform/foundation/testing/temporary_directory.h"
#include "platform/log/testing/capturing_log_sink.h"
#include "platform/security/testing/fake_security_backend.h"
#include "platform/xpc/testing/raw_hello.h"
#include "platform/xpc/unix_socket.h"
#include "platform/xpc/xpc_message.h"
#include "platform/xpc/xpc_peer_validator.h"
#include "schema/support/message_codec.h"

namespace velk::filter {
namespace {

using platform::testing::FakeSecurityBackend;
using platform::testing::SigningInformation;
using platform::testing::TemporaryDirectory;
using Bytes = std::vector<std::uint8_t>;

using testing::kTeam;
using testing::kVelkRequirement;
constexpr const char* kService = "com.velk.filter.test";
// Upper bound for every wait in this file: a server that never answers fails an expectation after
// a minute instead of hanging the run.
constexpr auto kHangBound = std::chrono::seconds(60);

// Wraps dictionary entries in a minimal property-list document, so each case spells out only the
// keys it changes.
std::string infoPlist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body +
         "</dict></plist>\n";
}
// The entry the server needs in order to listen: a NetworkExtension dictionary whose
// NEMachServiceName is kService, the same name AppClient::connect dials.
const std::string kGoodExtension =
    "<key>NetworkExtension</key><dict><key>NEMachServiceName</key><string>" +
    std::string(kService) + "</string></dict>";

// Lets a peer in only when the listener asks for the container application's requirement.
class RequirementValidator final : public platform::XPCPeerValidator {
 public:
  bool peerSatisfiesRequirement(const platform::audit_token_t&,
                                const std::string& requirement) override {
    // Any other requirement string is refused, so a listener that asked for something else would
    // reject every AppClient.
    return requirement == kVelkRequirement;
  }
};

// The container application's side: serves FlowAppCommunication and records what arrives.
class AppClient final : public platform::NSXPCExportedObject {
 public:
  // Returns the client already resumed. The interruption handler captures only a weak pointer, so
  // the connection the client owns does not keep the client alive. The recorded "interrupted"
  // entry is what tests wait on when the server drops this connection.
  static std::shared_ptr<AppClient> connect() {
    auto client = std::make_shared<AppClient>();
    client->connection_ = platform::NSXPCConnection::initWithMachServiceName(kService);
    client->connection_->setRemoteObjectInterface(
        platform::NSXPCInterface::interfaceWithProtocol(FlowProviderCommunication()));
    client->connection_->setExportedInterface(
        platform::NSXPCInterface::interfaceWithProtocol(FlowAppCommunication()));
    client->connection_->setExportedObject(client);
    client->connection_->setInterruptionHandler([weak = std::weak_ptr<AppClient>(client)] {
      if (auto strong = weak.lock()) strong->record("interrupted", {});
    });
    client->connection_->resume();
    return client;
  }
  // Invalidates the connection so that it does not outlive the recorder it delivers into.
  ~AppClient() override {
    if (connection_ != nullptr) connection_->invalidate();
  }

  // Every message the server pushes lands here. The first argument is taken as the payload bytes;
  // std::get throws if it holds another type, and at() throws if there is none. The reply block is
  // not called.
  void invoke(const std::string& selector, const std::vector<platform::XPCValue>& arguments,
              platform::XPCReplyBlock) override {
    record(selector, std::get<Bytes>(arguments.at(0)));
  }

  // Sends a request and waits for its BOOL reply; nothing when the error handler ran instead.
  std::optional<bool> call(std::string_view selector,
                           std::vector<platform::XPCValue> arguments = {}) {
    // Shared by both callbacks and the waiting thread. A reply or error can still arrive after a
    // timed-out wait returns, so the state lives in a shared_ptr rather than on this stack frame.
    struct Outcome {
      std::mutex lock;
      std::condition_variable done;
      std::optional<bool> reply;
      bool finished = false;
    };
    auto outcome = std::make_shared<Outcome>();
    // Stores the outcome and wakes the waiter. The error path passes nullopt, which lets callers
    // tell a refusal (false) from a call that failed outright.
    const auto finish = [outcome](std::optional<bool> value) {
      const std::lock_guard guard(outcome->lock);
      outcome->reply = value;
      outcome->finished = true;
      outcome->done.notify_all();
    };
    auto proxy = connection_->remoteObjectProxyWithErrorHandler(
        [finish](const platform::NSError&) { finish(std::nullopt); });
    // The reply handler assumes the reply holds a bool; std::get throws otherwise.
    EXPECT_TRUE(
        proxy.send(selector, std::move(arguments),
                    [finish](const platform::XPCValue& value) { finish(std::get<bool>(value)); }));
    std::unique_lock guard(outcome->lock);
    // The predicate covers spurious wake-ups and an outcome that arrived before the wait began. On
    // timeout the expectation fails and the returned reply is still nullopt.
    EXPECT_TRUE(outcome->done.wait_for(guard, kHangBound, [&] { return outcome->finished; }));
    return outcome->reply;
  }

  // Waits until `count` messages of `selector` have arrived; gives all of them.
  std::vector<Bytes> waitFor(std::string_view selector, std::size_t count) {
    std::unique_lock guard(lock_);
    // Counts only this selector's messages; the streamed selector names it in the failure output.
    // It returns everything received so far, which may be more than count.
    EXPECT_TRUE(changed_.wait_for(guard, kHangBound, [&] { return of(selector).size() >= count; }))
        << selector;
    return of(selector);
  }
  // A snapshot without waiting, used to assert that something has not arrived.
  std::vector<Bytes> received(std::string_view selector) {
    const std::lock_guard guard(lock_);
    return of(selector);
  }

  platform::NSXPCConnection& connection() { return *connection_; }

 private:
  // Appends in arrival order and notifies every waiter, since each waitFor checks its own selector
  // and count.
  void record(const std::string& selector, Bytes bytes) {
    const std::lock_guard guard(lock_);
    received_.emplace_back(selector, std::move(bytes));
    changed_.notify_all();
  }
  // The caller must hold lock_. Copies the matching payloads in arrival order.
  std::vector<Bytes> of(std::string_view selector) const {  // requires lock_
    std::vector<Bytes> out;
    for (const auto& [name, bytes] : received_) {
      if (name == selector) out.push_back(bytes);
    }
    return out;
  }

  std::shared_ptr<platform::NSXPCConnection> connection_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Bytes>> received_;  // guarded by lock_
};

class FlowIPCServerTest : public ::testing::Test {
 protected:
  // The runtime directory is set before any server exists, because the server's socket appears
  // there (tests look for runtime_.file(kService)). The default identity carries kTeam, without
  // which start refuses to listen.
  FlowIPCServerTest() {
    ::setenv("VELK_RUNTIME_DIR", runtime_.path().c_str(), 1);
    security_.self().signingInformation =
        SigningInformation().identifier("velk-filter").teamIdentifier(kTeam).build();
    setInfoPlist(infoPlist(kGoodExtension));
  }
  ~FlowIPCServerTest() override {
    platform::NSBundle::setMainBundleForTesting(nullptr);
    ::unsetenv("VELK_RUNTIME_DIR");
  }

  // Truncates and rewrites Contents/Info.plist, then makes that directory the main bundle, so a
  // later call replaces an earlier case's text. An empty text leaves an empty file, which the
  // first test expects to read as a missing service name.
  void setInfoPlist(const std::string& text) {
    std::filesystem::create_directories(bundle_.file("Contents"));
    std::ofstream(bundle_.file("Contents/Info.plist"), std::ios::trunc) << text;
    platform::NSBundle::setMainBundleForTesting(platform::NSBundle::bundleWithPath(bundle_.path()));
  }

  // The server reaches the store only through this callback, which hands back the fixture's
  // store_.
  std::shared_ptr<FlowIPCServer> newServer() {
    return FlowIPCServer::create([this]() -> EnforcementPolicyStore& { return *store_; });
  }

  std::shared_ptr<FlowIPCServer> startedServer() {
    auto server = newServer();
    server->start();
    EXPECT_TRUE(server->isListening());
    return server;
  }

  static velk::macos::v1::CapturedFlowEvent eventWithId(std::string id) {
    velk::macos::v1::CapturedFlowEvent event;
    event.set_id(std::move(id));
    return event;
  }

  // Encodes an EnforcementPolicy that blocks the given paths; value() assumes encoding succeeds.
  static Bytes policy(const std::vector<std::string>& paths) {
    velk::macos::v1::EnforcementPolicy message;
    for (const std::string& path : paths) message.add_blocked_executable_paths(path);
    return velk::schema::encode(message).value();
  }

  // A file manager over the real file system whose environment knows only XDG_DATA_HOME, set to
  // home_. The store's block-list file therefore stays inside the test's temporary directory.
  platform::NSFileManager fileManager() {
    const std::string home = home_.path();
    return platform::NSFileManager(std::make_shared<platform::PosixFileSystem>(),
                                   [home](const std::string& name) -> std::optional<std::string> {
                                     if (name == "XDG_DATA_HOME") return home;
                                     return std::nullopt;
                                   });
  }

  // Declaration order matters. store_ is initialised last and calls fileManager(), which reads
  // home_. The scopes are declared after the objects they install, so they are destroyed before
  // those objects.
  TemporaryDirectory runtime_;
  TemporaryDirectory bundle_;
  TemporaryDirectory home_;
  FakeSecurityBackend security_;
  platform::ScopedSecurityBackend securityScope_{security_};
  RequirementValidator validator_;
  platform::ScopedXPCPeerValidator validatorScope_{validator_};
  platform::testing::CapturingLogSink::Installation log_ =
      platform::testing::CapturingLogSink::install();
  std::shared_ptr<EnforcementPolicyStore> store_ = EnforcementPolicyStore::create(fileManager());
};

// Every case must leave start without a listener, with exactly one fault in the IPC category and
// no socket file. A NetworkExtension entry that is not a dictionary, lacks the key, or holds a
// non-string name all count as a missing name; a good name without a team identifier gives a
// different fault.
TEST_F(FlowIPCServerTest, WithoutServiceNameOrTeamIdentityThereIsNoListener) {
  struct Case {
    const char* what;
    std::string plist;
    bool ownTeam;
    const char* fault;
  };
  const std::vector<Case> cases = {
      {"no NetworkExtension", infoPlist(""), true, "NEMachServiceName is missing"},
      {"not a dictionary", infoPlist("<key>NetworkExtension</key><string>x</string>"), true,
       "NEMachServiceName is missing"},
      {"empty dictionary", infoPlist("<key>NetworkExtension</key><dict/>"), true,
       "NEMachServiceName is missing"},
      {"no NEMachServiceName",
       infoPlist("<key>NetworkExtension</key><dict><key>Other</key><string>x</string></dict>"),
       true, "NEMachServiceName is missing"},
      {"name not text",
       infoPlist("<key>NetworkExtension</key><dict><key>NEMachServiceName</key><integer>1</"
                 "integer></dict>"),
       true, "NEMachServiceName is missing"},
      {"no Info.plist", "", true, "NEMachServiceName is missing"},
      {"own signature without a team", infoPlist(kGoodExtension), false,
       "Cannot authenticate IPC without a signed Team identity"},
  };
  // The plist, the signing identity and the log are reset on every pass, so no case depends on the
  // one before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setInfoPlist(c.plist);
    security_.self().signingInformation =
        c.ownTeam ? SigningInformation().identifier("velk-filter").teamIdentifier(kTeam).build()
                  : SigningInformation().identifier("velk-filter").build();
    log_->clear();
    auto server = newServer();
    server->start();
    EXPECT_FALSE(server->isListening());
    const auto entries = log_->entries("velk-filter", "IPC");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].type, platform::OS_LOG_TYPE_FAULT);
    EXPECT_EQ(entries[0].message(), c.fault);
    // The socket file would be named after the service inside the runtime directory.
    EXPECT_FALSE(std::filesystem::exists(runtime_.file(kService))) << "nothing listens";
  }
}

TEST_F(FlowIPCServerTest, ServesTheRegisteredApplicationEventsAndReports) {
  auto server = startedServer();
  EXPECT_EQ(log_->messages(), std::vector<std::string>{"Flow metadata XPC listener started"});
  server->start();
  EXPECT_EQ(log_->messages().size(), 1u) << "a second start does nothing";

  auto app = AppClient::connect();
  // Each registration is answered with a report the store builds, so two registrations yield two
  // reports before anything is published.
  EXPECT_EQ(app->call(kRegisterSelector), true);
  EXPECT_EQ(app->call(kRegisterSelector), true);
  const auto reports = app->waitFor(kReceiveEnforcementReportSelector, 2);
  EXPECT_EQ(reports[0], store_->reportData().value()) << "the report the store builds";
  EXPECT_THAT(log_->messages(),
              ::testing::ElementsAre("Flow metadata XPC listener started",
                                     "Container app registered for flow metadata",
                                     "Container app registered for flow metadata"));

  const auto event = eventWithId("F1");
  server->publish(event);
  const Bytes report{0x08, 0x01};
  server->publishEnforcementReport(report);
  EXPECT_EQ(app->waitFor(kReceiveFlowEventSelector, 1),
            std::vector<Bytes>{velk::schema::encode(event).value()});
  // The published report is the third to arrive, after the two sent at registration.
  EXPECT_EQ(app->waitFor(kReceiveEnforcementReportSelector, 3).back(), report);
  EXPECT_TRUE(app->received("interrupted").empty()) << "registering again invalidates nothing";
}

TEST_F(FlowIPCServerTest, ALaterRegistrationTakesOverAndTheFirstConnectionIsInvalidated) {
  auto server = startedServer();
  auto first = AppClient::connect();
  auto second = AppClient::connect();
  ASSERT_EQ(first->call(kRegisterSelector), true);
  ASSERT_EQ(second->call(kRegisterSelector), true);
  // The server invalidates the replaced connection, which reaches the first client as an
  // interruption.
  first->waitFor("interrupted", 1);

  // The first connection's end does not take the second one's registration away.
  EXPECT_EQ(second->call(kApplyEnforcementPolicySelector, {policy({"/opt/a"})}), true);
  server->publish(eventWithId("to the second"));
  EXPECT_EQ(second->waitFor(kReceiveFlowEventSelector, 1).size(), 1u);
  // The first client's next call goes out over its connection again and is refused, so "/opt/b"
  // never reaches the store, as the last check confirms.
  EXPECT_EQ(first->call(kApplyEnforcementPolicySelector, {policy({"/opt/b"})}), false)
      << "the first one, connected again, is not registered";
  EXPECT_TRUE(first->received(kReceiveFlowEventSelector).empty());
  EXPECT_EQ(store_->copyBlockedPaths()->paths(), std::vector<std::string>{"/opt/a"});
}

TEST_F(FlowIPCServerTest, OnlyTheRegisteredConnectionMayApplyABlockList) {
  auto server = startedServer();
  auto stranger = AppClient::connect();
  log_->clear();
  // An unregistered caller is refused before the store is consulted, leaving the block list empty.
  EXPECT_EQ(stranger->call(kApplyEnforcementPolicySelector, {policy({"/opt/tool"})}), false);
  EXPECT_TRUE(store_->copyBlockedPaths()->empty());
  EXPECT_TRUE(log_->entries().empty()) << "a refusal is not logged, the store not called";

  auto app = AppClient::connect();
  ASSERT_EQ(app->call(kRegisterSelector), true);
  EXPECT_EQ(app->call(kApplyEnforcementPolicySelector, {policy({"/opt/tool"})}), true);
  EXPECT_EQ(store_->copyBlockedPaths()->paths(), std::vector<std::string>{"/opt/tool"});
  // A byte the store cannot decode is handed on, and the server returns the store's refusal.
  EXPECT_EQ(app->call(kApplyEnforcementPolicySelector, {Bytes{0xFF}}), false)
      << "the store's answer";

  log_->clear();
  std::optional<bool> outside;
  // Called directly rather than through XPC, there is no current connection to register, so the
  // reply is false and nothing is logged.
  server->registerConnection([&](bool value) { outside = value; });
  EXPECT_EQ(outside, false) << "no current connection outside an XPC call";
  EXPECT_TRUE(log_->entries().empty());
}

TEST_F(FlowIPCServerTest, PayloadsOverOneMebibyteAreDroppedSilently) {
  auto server = startedServer();
  auto app = AppClient::connect();
  ASSERT_EQ(app->call(kRegisterSelector), true);
  // The registration report is consumed and the log cleared, so only the publishes below are
  // counted.
  app->waitFor(kReceiveEnforcementReportSelector, 1);
  log_->clear();

  // Field 1: one tag byte and a three-byte length before the text.
  const auto exact = eventWithId(std::string(FlowIPCServer::kMaxPayloadBytes - 4, 'x'));
  const auto over = eventWithId(std::string(FlowIPCServer::kMaxPayloadBytes - 3, 'x'));
  // kMaxPayloadBytes is 1,048,576: 1,048,572 characters plus one tag byte and three length bytes
  // gives exactly 1,048,576, and one more character gives 1,048,577.
  ASSERT_EQ(exact.ByteSizeLong(), 1'048'576u);
  ASSERT_EQ(over.ByteSizeLong(), 1'048'577u);
  // The oversized event goes first, so that it would appear as events[0] if it were sent. The
  // limit is inclusive: exactly one mebibyte still goes through.
  server->publish(over);
  server->publish(exact);
  server->publish(eventWithId("after"));
  server->publishEnforcementReport(Bytes(1'048'577, 0x01));
  server->publishEnforcementReport(Bytes(1'048'576, 0x02));

  const auto events = app->waitFor(kReceiveFlowEventSelector, 2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].size(), 1'048'576u);
  EXPECT_EQ(events[1], velk::schema::encode(eventWithId("after")).value());
  // reports[0] is the registration report consumed earlier; reports[1] must be the one-mebibyte
  // report, with the oversized one dropped.
  const auto reports = app->waitFor(kReceiveEnforcementReportSelector, 2);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1], Bytes(1'048'576, 0x02));
  EXPECT_TRUE(log_->entries().empty());
}

TEST_F(FlowIPCServerTest, RegistrationEndsWithTheConnection) {
  auto server = startedServer();
  auto app = AppClient::connect();
  ASSERT_EQ(app->call(kRegisterSelector), true);
  ASSERT_TRUE(server->hasRegisteredConnectionForTesting());
  // The client ends its own connection, and the server clears the registration asynchronously,
  // hence the polling.
  app->connection().invalidate();
  const auto deadline = std::chrono::steady_clock::now() + kHangBound;
  while (server->hasRegisteredConnectionForTesting() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(server->hasRegisteredConnectionForTesting());

  log_->clear();
  // With no registration, both publishes are dropped without a log entry.
  server->publish(eventWithId("nobody"));
  server->publishEnforcementReport(Bytes{0x08, 0x01});
  EXPECT_TRUE(log_->entries().empty()) << "dropped without a log";

  auto again = AppClient::connect();
  ASSERT_EQ(again->call(kRegisterSelector), true);
  server->publish(eventWithId("back"));
  EXPECT_EQ(again->waitFor(kReceiveFlowEventSelector, 1).size(), 1u);
}

TEST_F(FlowIPCServerTest, UndeliverableMessagesAreLoggedAndTheRegistrationStays) {
  auto server = startedServer();
  // An application that registers and then never reads: the server's send queue fills up.
  auto raw = platform::xpc::connectTo(runtime_.file(kService));
  ASSERT_TRUE(raw);
  ASSERT_TRUE(platform::testing::answerHello(*raw.value));
  platform::XPCMessage registration;
  registration.id = 1;
  registration.selector = std::string(kRegisterSelector);
  // A registration frame with request id 1, written straight to the socket, since AppClient would
  // read whatever the server sends.
  const Bytes frame = platform::encodeFrame(registration).value();
  const iovec buffer{const_cast<std::uint8_t*>(frame.data()), frame.size()};
  ASSERT_EQ(platform::xpc::writeBuffers(*raw.value, std::span<const iovec>(&buffer, 1)).value,
            frame.size());
  const auto deadline = std::chrono::steady_clock::now() + kHangBound;
  while (!server->hasRegisteredConnectionForTesting() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(server->hasRegisteredConnectionForTesting());

  // Collects only error-level messages of the IPC category, re-reading the log on each call.
  const auto errorsLogged = [&] {
    std::vector<std::string> errors;
    for (const auto& entry : log_->entries("velk-filter", "IPC")) {
      if (entry.type == platform::OS_LOG_TYPE_ERROR) errors.push_back(entry.message());
    }
    return errors;
  };
  // Maximum-size messages fill the queue and socket buffers in the fewest rounds.
  const auto large = eventWithId(std::string(FlowIPCServer::kMaxPayloadBytes - 4, 'x'));
  const Bytes largeReport(FlowIPCServer::kMaxPayloadBytes, 0x01);
  // Far more than the queue and the socket buffers hold together.
  for (int i = 0; i < 24 && errorsLogged().size() < 2; ++i) {
    server->publish(large);
    server->publishEnforcementReport(largeReport);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Shares the registration wait's deadline, so the whole setup together stays within one bound.
  while (errorsLogged().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::vector<std::string> errors = errorsLogged();
  // The expected text carries the POSIX error domain and the ENOBUFS code, with the detail
  // redacted as <private>.
  const std::string suffix = "NSPOSIXErrorDomain#" + std::to_string(ENOBUFS) + " <private>";
  EXPECT_THAT(errors, ::testing::Contains("Failed to publish flow metadata: " + suffix));
  EXPECT_THAT(errors, ::testing::Contains("Failed to publish drop counts: " + suffix));
  EXPECT_TRUE(server->hasRegisteredConnectionForTesting()) << "the registration stays";

  // Once the application goes, the server reports the messages still queued for it, then clears
  // the registration: wait for that, so that none of this test's work outlives it.
  raw.value->reset();
  // A fresh deadline, since the earlier one may be nearly spent.
  const auto ended = std::chrono::steady_clock::now() + kHangBound;
  while (server->hasRegisteredConnectionForTesting() && std::chrono::steady_clock::now() < ended) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(server->hasRegisteredConnectionForTesting());
}

}  // namespace
}  // namespace velk::filter

/*
 * Tests the inventory helper service and its listener delegate with a command runner that holds
 * the system-extension run open until released, so queue order and immediate rejections can be
 * seen. EventLog records start, end and reply events from every thread in order. The service tests
 * check that bad kinds are answered at once and that collections run one after another. The
 * delegate tests install a fake security backend, a recording peer validator and a temporary
 * runtime folder. They then check that connections are refused with a fault when the helper's own
 * team is unusable, and that peers that pass validation reach the service.
 */
#include "inventory/inventory_helper_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "inventory/inventory_helper_listener_delegate.h"
#include "platform/log/testing/capturing_log_sink.h"
#include "platform/security/security_backend.h"
#include "platform/security/testing/fake_security_backend.h"
#include "platform/system/user_database.h"
#include "platform/xpc/xpc_listener.h"
#include "platform/xpc/xpc_peer_validator.h"
#include "schema/support/message_codec.h"

namespace velk::inventory {
namespace {

using ::testing::ElementsAre;

// Only a hang reaches this.
constexpr auto kHangBound = std::chrono::seconds(20);

// What happened, in order, across the collect queue and the test thread.
class EventLog {
 public:
  // Notifying while holding the lock means a waiter cannot miss an event between checking its
  // predicate and starting to wait.
  void add(std::string event) {
    const std::lock_guard guard(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  // Waits until `event` has been logged.
  void waitFor(const std::string& event) {
    std::unique_lock lock(mutex_);
    // wait_for with a predicate returns false only if the bound runs out while the event is still
    // absent, which fails the test instead of hanging it.
    ASSERT_TRUE(changed_.wait_for(lock, kHangBound, [&] {
      return std::find(events_.begin(), events_.end(), event) != events_.end();
    })) << event;
  }
  // Returns a copy so the test can inspect it while the queue goes on logging.
  std::vector<std::string> events() const {
    const std::lock_guard guard(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// A runner whose "list" run (the system-extension collection) waits until released.
class GatedRunner {
 public:
  explicit GatedRunner(EventLog& log) : log_(log) {}
  CommandRunner runner() {
    return [this](const std::string&, const std::vector<std::string>& arguments, std::int64_t,
                  double) {
      // The last argument names the tool action; the expected event order shows "list" for the
      // system-extension kind and "tcp" for listening sockets.
      const std::string& what = arguments.back();
      log_.add("start " + what);
      if (what == "list") {
        std::unique_lock lock(mutex_);
        // Blocks the collect queue's thread until release(); the predicate covers spurious wakeups
        // and a release() that came before the wait.
        released_.wait(lock, [&] { return open_; });
      }
      log_.add("end " + what);
      // No output: each collection fails, and still tells its kind.
      return CommandResult{std::nullopt, 0};
    };
  }
  void release() {
    const std::lock_guard guard(mutex_);
    // open_ stays true once set, so every later "list" run passes straight through.
    open_ = true;
    released_.notify_all();
  }

 private:
  EventLog& log_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool open_ = false;  // guarded by mutex_
};

// Every uid lookup fails, so the launch-item collection finds no home directory and ends with
// kHomeDirectoryUnknown.
class NoUsers : public platform::UserDatabase {
 public:
  std::optional<platform::Passwd> getpwuid(uid_t) const override { return std::nullopt; }
};

class InventoryHelperServiceTest : public ::testing::Test {
 protected:
  InventoryHelperService::Reply recordReply(const std::string& name) {
    // The bytes are stored before the reply event is logged, so once waitFor has seen "reply name"
    // the bytes are already there for reply().
    return [this, name](std::vector<std::uint8_t> bytes) {
      {
        const std::lock_guard guard(mutex_);
        replies_[name] = std::move(bytes);
      }
      log_.add("reply " + name);
    };
  }
  std::vector<std::uint8_t> reply(const std::string& name) {
    const std::lock_guard guard(mutex_);
    // at() throws if no reply was recorded under that name.
    return replies_.at(name);
  }

  EventLog log_;
  GatedRunner runner_{log_};
  NoUsers users_;
  // Members are built in declaration order, so log_, runner_ and users_ exist before the collector
  // takes the runner and a pointer to users_.
  InventoryHelperService service_{std::make_shared<HelperInventoryCollector>(
      HelperInventoryCollector::Dependencies{.runCommand = runner_.runner(), .users = &users_})};
  std::mutex mutex_;
  std::map<std::string, std::vector<std::uint8_t>> replies_;  // guarded by mutex_
};

TEST_F(InventoryHelperServiceTest, BadKindsAreAnsweredAtOnceWhileCollectionsRunInOrder) {
  service_.collectInventory(3, recordReply("first"));
  // Waiting for "start list" makes sure the single collect queue is busy, so anything queued from
  // now on waits behind it.
  log_.waitFor("start list");  // the collect queue is now blocked in a tool run

  // Answered on this thread, before the blocked collection ends, with empty data.
  const std::int64_t badKinds[] = {0, 4, -1, std::numeric_limits<std::int64_t>::min(),
                                   std::numeric_limits<std::int64_t>::max()};
  // The cases are zero, one above the highest kind, minus one and both int64 extremes; the
  // unsigned comparison in inventoryHelperKind must reject every one of them.
  for (const std::int64_t kind : badKinds) {
    SCOPED_TRACE(kind);
    bool answered = false;
    // answered is a plain bool checked right after the call, which works only because a rejected
    // kind is answered synchronously on this thread.
    service_.collectInventory(kind, [&](std::vector<std::uint8_t> bytes) {
      answered = true;
      EXPECT_TRUE(bytes.empty());
    });
    EXPECT_TRUE(answered);
  }

  // A request from another thread must still join the same serial queue.
  std::thread other([&] { service_.collectInventory(2, recordReply("second")); });
  other.join();
  service_.collectInventory(1, recordReply("third"));
  // Releasing only now means the second and third requests were queued while the first was
  // blocked.
  runner_.release();
  // The third reply is the last expected event, so waiting for it covers all three requests.
  log_.waitFor("reply third");

  // One at a time, in submission order: nothing of the second starts before the first replied.
  EXPECT_THAT(log_.events(), ElementsAre("start list", "end list", "reply first", "start tcp",
                                         "end tcp", "reply second", "reply third"));

  // Each failed collection still names its kind through the member it sets.
  const auto first = schema::decode<v1::HostInventory>(reply("first"));
  const auto second = schema::decode<v1::HostInventory>(reply("second"));
  const auto third = schema::decode<v1::HostInventory>(reply("third"));
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->inventory_case(), v1::HostInventory::kSystemExtensions);
  EXPECT_EQ(first->status_detail(), kSystemExtensionsCtlFailed);
  EXPECT_EQ(second->inventory_case(), v1::HostInventory::kListeningSockets);
  EXPECT_EQ(second->status_detail(), kNetstatFailed);
  // Launch items logged no start or end event because, with no user entry, that collection ran no
  // command.
  EXPECT_EQ(third->inventory_case(), v1::HostInventory::kLaunchItems);
  EXPECT_EQ(third->status_detail(), kHomeDirectoryUnknown);
}

TEST_F(InventoryHelperServiceTest, XPCInvocationRepliesWithData) {
  // Released before the call, so the system-extension run does not block and a reply comes back.
  runner_.release();
  std::mutex mutex;
  std::condition_variable done;
  std::optional<platform::XPCValue> value;
  // invoke returns before the collection runs, so the reply is awaited under the mutex, bounded by
  // the hang limit.
  service_.invoke(kCollectInventorySelector, {platform::XPCValue(std::int64_t{3})},
                  [&](platform::XPCValue v) {
                    const std::lock_guard guard(mutex);
                    value = std::move(v);
                    done.notify_all();
                  });
  std::unique_lock lock(mutex);
  ASSERT_TRUE(done.wait_for(lock, kHangBound, [&] { return value.has_value(); }));
  // The reply must be a data value; get_if gives null for any other alternative.
  const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&*value);
  ASSERT_NE(bytes, nullptr);
  const auto inventory = schema::decode<v1::HostInventory>(*bytes);
  ASSERT_TRUE(inventory);
  EXPECT_EQ(inventory->inventory_case(), v1::HostInventory::kSystemExtensions);
}

// Records the requirements asked about and lets a peer through when `pass` says so.
class RecordingValidator : public platform::XPCPeerValidator {
 public:
  // The listener may call this on another thread while the test reads requirements(), hence the
  // mutex.
  bool peerSatisfiesRequirement(const platform::audit_token_t&,
                                const std::string& requirement) override {
    const std::lock_guard guard(mutex_);
    requirements_.push_back(requirement);
    return pass;
  }
  std::vector<std::string> requirements() const {
    const std::lock_guard guard(mutex_);
    return requirements_;
  }
  // Atomic because the test flips it while a peer check may be running on another thread.
  std::atomic<bool> pass{true};

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> requirements_;  // guarded by mutex_
};

// Shared with the XPC callbacks through a shared_ptr, so it outlives ask() whichever callback
// fires.
struct Answer {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<platform::XPCValue> value;  // guarded by mutex
  std::optional<long> errorCode;            // guarded by mutex

  bool wait() {
    std::unique_lock lock(mutex);
    // Finishes on either a reply value or a connection error, so a refused peer also ends the
    // wait.
    return done.wait_for(lock, kHangBound, [&] { return value || errorCode; });
  }
};

std::shared_ptr<Answer> ask(const std::shared_ptr<platform::NSXPCConnection>& connection,
                            std::int64_t kind) {
  auto answer = std::make_shared<Answer>();
  // Records the NSError code; this is the path taken when the peer's connection is refused or
  // dropped and no value arrives.
  auto proxy = connection->remoteObjectProxyWithErrorHandler([answer](const platform::NSError& e) {
    const std::lock_guard guard(answer->mutex);
    answer->errorCode = e.code;
    answer->done.notify_all();
  });
  // send reports whether the message went out; the reply block reaches the answer through its
  // shared pointer.
  EXPECT_TRUE(proxy.send(kCollectInventorySelector, {platform::XPCValue(kind)},
                          [answer](const platform::XPCValue& value) {
                            const std::lock_guard guard(answer->mutex);
                            answer->value = value;
                            answer->done.notify_all();
                          }));
  return answer;
}

class InventoryHelperListenerDelegateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place, so pattern holds the created folder's path
    // afterwards.
    char pattern[] = "/tmp/velk-inventory-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // The folder is exported through VELK_RUNTIME_DIR on the next line; TearDown unsets the
    // variable and removes the folder.
    runtime_ = pattern;
    ::setenv("VELK_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override {
    // Connections and the listener are invalidated before the folder is removed.
    for (const auto& connection : connections_) connection->invalidate();
    listener_->invalidate();
    ::unsetenv("VELK_RUNTIME_DIR");
    std::filesystem::remove_all(runtime_);
  }

  std::shared_ptr<platform::NSXPCConnection> connect(const std::string& service) {
    auto connection = platform::NSXPCConnection::initWithMachServiceName(service);
    connection->setRemoteObjectInterface(
        platform::NSXPCInterface::interfaceWithProtocol(inventoryHelperProtocol()));
    connection->resume();
    connections_.push_back(connection);
    return connection;
  }

  std::string runtime_;
  EventLog log_;
  GatedRunner runner_{log_};
  RecordingValidator validator_;
  // Declared after validator_, so validator_ exists when it is installed and, because members are
  // destroyed in reverse order, outlives the installation.
  platform::ScopedXPCPeerValidator installValidator_{validator_};
  std::vector<std::shared_ptr<platform::NSXPCConnection>> connections_;
  platform::testing::FakeSecurityBackend security_;
  // Follows the same declaration-order rule as installValidator_, here for the fake security
  // backend.
  platform::ScopedSecurityBackend install_{security_};
  // Initialised last; the second delegate test replaces it with a listener on its own service
  // name.
  std::shared_ptr<platform::NSXPCListener> listener_ =
      platform::NSXPCListener::initWithMachServiceName("velk-inventory-delegate-test");
};

TEST_F(InventoryHelperListenerDelegateTest, RefusesEveryConnectionWithAFaultWhenTheOwnTeamIsUnusable) {
  struct Case {
    const char* what;
    std::optional<platform::PropertyList> ownInformation;
  };
  // Three ways the helper's own signing lacks a usable team: no team identifier, an invalid one,
  // and no signing information at all.
  const Case cases[] = {
      {"no team", platform::testing::SigningInformation().identifier("velk-inventory").build()},
      {"invalid team", platform::testing::SigningInformation().teamIdentifier("abc").build()},
      {"no signing information", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new sink for each case, so the expected count of two entries covers only this case's
    // attempts.
    auto sink = platform::testing::CapturingLogSink::install();
    security_.self().signingInformation = c.ownInformation;
    // The unsigned status is set only when there is no signing information, and it is reset to
    // success at the end of the loop before the next case.
    if (!c.ownInformation) security_.self().signingInformationStatus = platform::errSecCSUnsigned;
    InventoryHelperListenerDelegate delegate(std::make_shared<InventoryHelperService>(
        std::make_shared<HelperInventoryCollector>(HelperInventoryCollector::Dependencies{})));

    // Both attempts must log a fault, so the refusal is logged every time, not only once.
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_FALSE(delegate.listenerShouldAcceptNewConnection(
          *listener_, platform::NSXPCConnection::initWithMachServiceName("velk-inventory-nobody")));
    }
    const std::vector<platform::LogEntry> entries = sink->entries("velk-inventory", "IPC");
    ASSERT_EQ(entries.size(), 2u);
    for (const platform::LogEntry& entry : entries) {
      EXPECT_EQ(entry.type, platform::OS_LOG_TYPE_FAULT);
      EXPECT_EQ(entry.message(), "Cannot authenticate the app without a signed Team identity");
      EXPECT_TRUE(entry.arguments.empty());
    }
    security_.self().signingInformationStatus = platform::errSecSuccess;
  }
}


TEST_F(InventoryHelperListenerDelegateTest, AcceptedPeersThatSatisfyTheAppRequirementReachTheService) {
  // A valid team identifier lets the delegate build the requirement that the validator is later
  // asked about.
  security_.self().signingInformation =
      platform::testing::SigningInformation().identifier("velk-inventory").teamIdentifier(
          "ABCDE12345").build();
  runner_.release();
  auto delegate = std::make_shared<InventoryHelperListenerDelegate>(
      std::make_shared<InventoryHelperService>(std::make_shared<HelperInventoryCollector>(
          HelperInventoryCollector::Dependencies{.runCommand = runner_.runner()})));
  // A listener on its own name; replacing the fixture's member means TearDown invalidates this
  // one.
  listener_ = platform::NSXPCListener::initWithMachServiceName("velk.inventory.test");
  listener_->setDelegate(delegate);
  listener_->resume();
  auto client = connect("velk.inventory.test");

  // Kind 3 runs the system-extension collection, which the released runner lets finish.
  const auto collected = ask(client, 3);
  ASSERT_TRUE(collected->wait());
  {
    const std::lock_guard guard(collected->mutex);
    ASSERT_TRUE(collected->value.has_value());
    const auto inventory =
        schema::decode<v1::HostInventory>(std::get<std::vector<std::uint8_t>>(*collected->value));
    ASSERT_TRUE(inventory);
    EXPECT_EQ(inventory->inventory_case(), v1::HostInventory::kSystemExtensions);
  }
  // Kind 9 is unknown: it crosses XPC and comes back as empty data.
  const auto unknown = ask(client, 9);
  ASSERT_TRUE(unknown->wait());
  {
    const std::lock_guard guard(unknown->mutex);
    ASSERT_TRUE(unknown->value.has_value());
    EXPECT_TRUE(std::get<std::vector<std::uint8_t>>(*unknown->value).empty());
  }
  // Every peer check asked for the app's identifier under the team taken from the fake signing
  // information.
  EXPECT_THAT(validator_.requirements(),
              ::testing::Each("anchor apple generic and identifier \"velk-app\" and "
                              "certificate leaf[subject.OU] = \"ABCDE12345\""));
  // Each matches an empty list too, so this confirms that at least one check happened.
  EXPECT_FALSE(validator_.requirements().empty());

  // A peer that fails the requirement never reaches the service.
  validator_.pass = false;
  // A second connection made after validation was switched off.
  auto stranger = connect("velk.inventory.test");
  const auto refused = ask(stranger, 3);
  ASSERT_TRUE(refused->wait());
  {
    const std::lock_guard guard(refused->mutex);
    // The refused peer gets an error, not a value.
    EXPECT_FALSE(refused->value.has_value());
  }
  // Only the first request ran a command: neither the unknown kind nor the refused peer's request
  // reached a collection.
  EXPECT_THAT(log_.events(), ElementsAre("start list", "end list"));
}

}  // namespace
}  // namespace velk::inventory

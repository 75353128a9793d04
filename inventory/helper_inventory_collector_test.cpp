/*
 * Exercises the collector against fakes: a runner answering by last argument and recording calls,
 * a user database with one editable entry, a libproc that counts lookups per process, and the real
 * file system rerooted under a temporary directory so absolute launch folders land in the test's
 * tree. The fixture builds one collector on first use and hands every test the same one, so later
 * calls see edits made to the fakes through their pointers. Failure cases check both the detail
 * code and that the reply still names its inventory kind.
 */
#include "inventory/helper_inventory_collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/foundation/testing/temporary_directory.h"
#include "platform/security/security_backend.h"
#include "platform/security/testing/fake_security_backend.h"
#include "schema/support/message_codec.h"

namespace velk::inventory {
namespace {

using ::testing::ElementsAre;

// One recorded invocation, kept so tests can check the program, arguments, output limit and
// time-out the collector passed.
struct RunnerCall {
  std::string program;
  std::vector<std::string> arguments;
  std::int64_t outputLimit;
  double timeout;
};

// Answers each run by its last argument ("tcp", "udp", "list"); records every call.
struct FakeRunner {
  // Keyed by the last argument; at throws for a key not set, so a run a case does not plan for
  // fails the test instead of getting an empty answer.
  std::map<std::string, CommandResult> results;
  std::vector<RunnerCall> calls;

  CommandRunner runner() {
    // Captures this, so the FakeRunner must outlive the collector; the fixture declares runner_
    // before collector_, which is therefore destroyed first.
    return [this](const std::string& program, const std::vector<std::string>& arguments,
                  std::int64_t outputLimit, double timeout) {
      calls.push_back({program, arguments, outputLimit, timeout});
      return results.at(arguments.back());
    };
  }
};

class FakeUsers : public platform::UserDatabase {
 public:
  // The fixed uid; getpwuid answers only for it and returns entry, which tests reset or edit to
  // make the home lookup fail.
  uid_t getuid() const override { return 501; }
  std::optional<platform::Passwd> getpwuid(uid_t uid) const override {
    if (uid != 501) return std::nullopt;
    return entry;
  }
  std::optional<platform::Passwd> entry;
};

class FakeLibProc : public platform::LibProc {
 public:
  // Counts every call per pid, misses included, and returns 0 when the pid is unknown or its path
  // does not fit with room to spare; no terminating NUL is written, so the caller must rely on the
  // returned length.
  int proc_pidpath(int pid, void* buffer, std::uint32_t size) const override {
    ++calls[pid];
    const auto it = paths.find(pid);
    if (it == paths.end() || it->second.size() >= size) return 0;
    std::memcpy(buffer, it->second.data(), it->second.size());
    return static_cast<int>(it->second.size());
  }
  std::map<int, std::string> paths;
  // Mutable because proc_pidpath is const yet must record calls.
  mutable std::map<int, int> calls;
};

// The real file system seen from a temporary folder: "/Library/..." is "<root>/Library/...".
class RootedFileSystem : public platform::FileSystemWrapper {
 public:
  explicit RootedFileSystem(std::string root)
      : FileSystemWrapper(std::make_shared<platform::PosixFileSystem>()), root_(std::move(root)) {}
  platform::SysResult<std::vector<std::uint8_t>> readFile(
      const std::string& path, std::optional<std::uint64_t> maxBytes) override {
    return FileSystemWrapper::readFile(root_ + path, maxBytes);
  }
  platform::SysResult<std::vector<std::string>> listDirectory(const std::string& path) override {
    return FileSystemWrapper::listDirectory(root_ + path);
  }
  platform::SysResult<struct ::stat> lstat(const std::string& path) override {
    return FileSystemWrapper::lstat(root_ + path);
  }
  platform::SysResult<struct ::stat> stat(const std::string& path) override {
    return FileSystemWrapper::stat(root_ + path);
  }

 private:
  std::string root_;
};

// Header lines the parser has to accept before any row; every netstat result in these tests starts
// with them.
const std::string kNetstatHeader =
    "Active Internet connections (including servers)\n"
    "Proto Recv-Q Send-Q  Local Address          Foreign Address        (state)          "
    "rxbytes      txbytes  rhiwat  shiwat    process:pid    state    options           gencnt"
    "    flags   flags1 usscnt rtncnt fltrs\n";

// Builds one row from the four fields the tests vary; the process column takes name:pid, so
// "gone:999" yields process ID 999, and the other columns are fixed.
std::string netstatRow(const std::string& proto, const std::string& local,
                       const std::string& state, const std::string& process) {
  return proto + "       0      0  " + local + "   *.*   " + state +
         "          0            0  131072  131072   " + process +
         "   00100 00000006 0000000000001c2d 00000000 00000800      1      0 000001\n";
}

// Status defaults to 0, so output(text) is a successful run and output(text, 1) a failed one.
CommandResult output(std::string text, std::int32_t status = 0) {
  return {std::move(text), status};
}

class HelperInventoryCollectorTest : public ::testing::Test {
 protected:
  // Home /Users/user matches the folder makeJob uses for user agents.
  HelperInventoryCollectorTest() {
    users_.entry = platform::Passwd{.pw_name = "user", .pw_uid = 501, .pw_gid = 20,
                                    .pw_dir = "/Users/user", .pw_shell = "/bin/zsh"};
  }

  // Built once on first use and reused; posixFiles is left at its default, so the inspector reads
  // through the platform's PosixFiles rather than the rooted file system.
  HelperInventoryCollector& collector() {
    if (!collector_) {
      collector_.emplace(HelperInventoryCollector::Dependencies{
          .runCommand = runner_.runner(), .users = &users_, .libproc = &libproc_, .files = &files_});
    }
    return *collector_;
  }

  // Writes a minimal plist with only a Label under the rooted folder, creating the folders first.
  void makeJob(const std::string& folder, const std::string& name, const std::string& label) {
    std::filesystem::create_directories(root_.path() + folder);
    std::ofstream(root_.path() + folder + "/" + name)
        << "<plist version=\"1.0\"><dict><key>Label</key><string>" << label
        << "</string></dict></plist>";
  }

  // Keeps reply order, so ElementsAre checks ordering as well as content.
  std::vector<std::pair<v1::LaunchItemKind, std::string>> kindsAndLabels(
      const v1::HostInventory& inventory) {
    std::vector<std::pair<v1::LaunchItemKind, std::string>> result;
    for (const v1::LaunchItem& item : inventory.launch_items().items()) {
      result.emplace_back(item.kind(), item.label());
    }
    return result;
  }

  platform::testing::TemporaryDirectory root_;
  platform::NSFileManager files_{std::make_shared<RootedFileSystem>(root_.path()),
                                 [](const std::string&) { return std::nullopt; }};
  FakeRunner runner_;
  FakeUsers users_;
  FakeLibProc libproc_;
  platform::testing::FakeSecurityBackend security_;
  // Declared after security_ so the fake exists when installed; the scope lasts as long as the
  // fixture.
  platform::ScopedSecurityBackend install_{security_};
  std::optional<HelperInventoryCollector> collector_;
};

// Summing the three list sizes checks that no member holds items, whichever one inventory_case
// names.
void expectUnavailable(const v1::HostInventory& inventory, v1::HostInventory::InventoryCase kind,
                       const std::string& detail) {
  EXPECT_EQ(inventory.status(), v1::INVENTORY_STATUS_UNAVAILABLE);
  EXPECT_EQ(inventory.status_detail(), detail);
  EXPECT_EQ(inventory.inventory_case(), kind);
  EXPECT_EQ(inventory.launch_items().items_size() + inventory.listening_sockets().sockets_size() +
                inventory.system_extensions().extensions_size(),
            0);
}

// g2 is written before g1, yet global1 comes first, so order within a folder does not follow
// creation; the identifier is the path as built from the home, not the rooted one.
TEST_F(HelperInventoryCollectorTest, LaunchItemsFromTheThreeFoldersInOrder) {
  makeJob("/Users/user/Library/LaunchAgents", "u.plist", "user");
  makeJob("/Library/LaunchAgents", "g2.plist", "global2");
  makeJob("/Library/LaunchAgents", "g1.plist", "global1");
  makeJob("/Library/LaunchDaemons", "d.plist", "daemon");

  const v1::HostInventory inventory = collector().collectLaunchItems();
  EXPECT_EQ(inventory.status(), v1::INVENTORY_STATUS_COMPLETE);
  EXPECT_FALSE(inventory.has_status_detail());
  EXPECT_THAT(kindsAndLabels(inventory),
              ElementsAre(std::pair(v1::LAUNCH_ITEM_KIND_USER_AGENT, "user"),
                          std::pair(v1::LAUNCH_ITEM_KIND_GLOBAL_AGENT, "global1"),
                          std::pair(v1::LAUNCH_ITEM_KIND_GLOBAL_AGENT, "global2"),
                          std::pair(v1::LAUNCH_ITEM_KIND_DAEMON, "daemon")));
  EXPECT_EQ(inventory.launch_items().items(0).identifier(),
            "/Users/user/Library/LaunchAgents/u.plist");
}

// The user folder does not exist in the first call and is skipped without failure; with an empty
// home the user entry becomes /Library/LaunchAgents, so its item appears twice, first as a user
// agent.
TEST_F(HelperInventoryCollectorTest, MissingUserFolderIsNotAFailureAndEmptyHomeRepeatsGlobalAgents) {
  makeJob("/Library/LaunchAgents", "g.plist", "global");
  makeJob("/Library/LaunchDaemons", "d.plist", "daemon");
  EXPECT_THAT(kindsAndLabels(collector().collectLaunchItems()),
              ElementsAre(std::pair(v1::LAUNCH_ITEM_KIND_GLOBAL_AGENT, "global"),
                          std::pair(v1::LAUNCH_ITEM_KIND_DAEMON, "daemon")));

  users_.entry->pw_dir = "";
  EXPECT_THAT(kindsAndLabels(collector().collectLaunchItems()),
              ElementsAre(std::pair(v1::LAUNCH_ITEM_KIND_USER_AGENT, "global"),
                          std::pair(v1::LAUNCH_ITEM_KIND_GLOBAL_AGENT, "global"),
                          std::pair(v1::LAUNCH_ITEM_KIND_DAEMON, "daemon")));
}

TEST_F(HelperInventoryCollectorTest, LaunchItemFailuresAreWholeAndTellTheirCause) {
  const platform::Passwd user = *users_.entry;
  // Three ways to fail: no passwd entry, an entry without a home, and a daemons folder that cannot
  // be listed.
  users_.entry.reset();
  expectUnavailable(collector().collectLaunchItems(), v1::HostInventory::kLaunchItems,
                    kHomeDirectoryUnknown);

  users_.entry = user;
  users_.entry->pw_dir.reset();
  expectUnavailable(collector().collectLaunchItems(), v1::HostInventory::kLaunchItems,
                    kHomeDirectoryUnknown);

  // Items of the folders read before the one that cannot be listed are dropped.
  users_.entry = user;
  makeJob("/Library/LaunchAgents", "g.plist", "global");
  // A file at the folder's path makes listing fail, while the agents folder read before it is
  // fine.
  std::ofstream(root_.path() + "/Library/LaunchDaemons") << "a file, not a folder";
  const v1::HostInventory inventory = collector().collectLaunchItems();
  expectUnavailable(inventory, v1::HostInventory::kLaunchItems, kDirectoryUnreadable);
  // Status 3, the detail, then an empty launch_items record: the kind shows on the wire.
  const std::string detail(kDirectoryUnreadable);
  // The length byte comes from detail.size(), so a change to the detail text is followed without
  // editing the bytes.
  std::vector<std::uint8_t> expected = {0x08, 0x03, 0x12, static_cast<std::uint8_t>(detail.size())};
  expected.insert(expected.end(), detail.begin(), detail.end());
  expected.insert(expected.end(), {0x52, 0x00});
  EXPECT_EQ(schema::encode(inventory), expected);
}

// Five rows over two runs, with process 412 four times and 999 unknown to the fake libproc.
TEST_F(HelperInventoryCollectorTest, ListeningSocketsOfBothRunsWithOneLookUpPerProcess) {
  runner_.results["tcp"] = output(kNetstatHeader + netstatRow("tcp4", "127.0.0.1.631", "LISTEN", "cupsd:412") +
                                  netstatRow("tcp46", "*.22", "LISTEN", "launchd:1") +
                                  netstatRow("tcp6", "::1.631", "LISTEN", "cupsd:412"));
  runner_.results["udp"] = output(kNetstatHeader + netstatRow("udp4", "*.5353", "", "cupsd:412") +
                                  netstatRow("udp4", "*.137", "", "gone:999"));
  libproc_.paths = {{412, "/usr/sbin/cupsd"}, {1, "/sbin/launchd"}};

  const v1::HostInventory inventory = collector().collectListeningSockets();
  ASSERT_EQ(inventory.status(), v1::INVENTORY_STATUS_COMPLETE);
  EXPECT_FALSE(inventory.has_status_detail());

  ASSERT_EQ(runner_.calls.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(runner_.calls[i].program, "/usr/sbin/netstat");
    // Pins the limits run passes to the runner, identical for both protocols.
    EXPECT_EQ(runner_.calls[i].outputLimit, 4'194'304);
    EXPECT_EQ(runner_.calls[i].timeout, 15.0);
  }
  EXPECT_THAT(runner_.calls[0].arguments, ElementsAre("-anvl", "-p", "tcp"));
  EXPECT_THAT(runner_.calls[1].arguments, ElementsAre("-anvl", "-p", "udp"));

  const auto& sockets = inventory.listening_sockets().sockets();
  ASSERT_EQ(sockets.size(), 5);
  struct Expected {
    std::uint32_t pid;
    v1::TransportProtocol transport;
    const char* address;
    std::uint32_t port;
    const char* executable;  // nullptr: unset
  };
  const Expected expected[] = {
      {412, v1::TRANSPORT_PROTOCOL_TCP, "127.0.0.1", 631, "/usr/sbin/cupsd"},
      {1, v1::TRANSPORT_PROTOCOL_TCP, "::", 22, "/sbin/launchd"},
      {412, v1::TRANSPORT_PROTOCOL_TCP, "::1", 631, "/usr/sbin/cupsd"},
      {412, v1::TRANSPORT_PROTOCOL_UDP, "0.0.0.0", 5353, "/usr/sbin/cupsd"},
      {999, v1::TRANSPORT_PROTOCOL_UDP, "0.0.0.0", 137, nullptr},  // exited since netstat ran
  };
  for (int i = 0; i < sockets.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sockets[i].process_id(), expected[i].pid);
    EXPECT_EQ(sockets[i].transport_protocol(), expected[i].transport);
    EXPECT_EQ(sockets[i].local_address(), expected[i].address);
    EXPECT_EQ(sockets[i].local_port(), expected[i].port);
    ASSERT_EQ(sockets[i].has_executable(), expected[i].executable != nullptr);
    if (expected[i].executable != nullptr) {
      EXPECT_EQ(sockets[i].executable().path(), expected[i].executable);
    }
  }
  // Each process was looked up exactly once, including 999, whose lookup failed.
  EXPECT_EQ(libproc_.calls, (std::map<int, int>{{1, 1}, {412, 1}, {999, 1}}));
}

// Cases with no udp result register none, so a udp run would throw from at; the call count then
// shows the collector stopped after a failed tcp run.
TEST_F(HelperInventoryCollectorTest, NetstatFailuresDiscardEverything) {
  const std::string good = kNetstatHeader + netstatRow("tcp4", "127.0.0.1.631", "LISTEN", "cupsd:412");
  struct Case {
    const char* what;
    CommandResult tcp;
    std::optional<CommandResult> udp;  // nothing: must not run
    const char* detail;
  };
  const Case cases[] = {
      {"tcp timed out", CommandResult{std::nullopt, 0}, std::nullopt, kNetstatFailed},
      {"tcp exit 1", output(good, 1), std::nullopt, kNetstatFailed},
      {"tcp unparsable", output("garbage\n"), std::nullopt, kNetstatOutputUnparsable},
      {"udp exit 1 after tcp", output(good), output(good, 1), kNetstatFailed},
      {"udp no output", output(good), CommandResult{std::nullopt, 0}, kNetstatFailed},
      {"udp unparsable", output(good), output(""), kNetstatOutputUnparsable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    runner_.calls.clear();
    // Replaced each case so a udp answer from the previous case cannot leak in.
    runner_.results = {{"tcp", c.tcp}};
    if (c.udp) runner_.results["udp"] = *c.udp;
    expectUnavailable(collector().collectListeningSockets(), v1::HostInventory::kListeningSockets,
                      c.detail);
    EXPECT_EQ(runner_.calls.size(), c.udp ? 2u : 1u);
  }
  // No lookups happen because every case fails before sockets are filled.
  EXPECT_TRUE(libproc_.calls.empty());
}

// Covers the four states: the bracketed text decides the state, a dash team gives no team, and an
// unlisted state becomes OTHER.
TEST_F(HelperInventoryCollectorTest, SystemExtensionsWithTheirStates) {
  runner_.results["list"] = output(
      "4 extension(s)\n"
      "--- com.apple.system_extension.network_extension\n"
      "enabled\tactive\tteamID\tbundleID (version)\tname\t[state]\n"
      "*\t*\tABCDE12345\tcom.velk.app.filter (1.4.2/142)\tFilter\t[activated enabled]\n"
      "\t\tABCDE12345\tcom.velk.app.filter (1.4.1/141)\tFilter\t[activated disabled]\n"
      "\t\t-\tcom.example.es (2.0/7)\tES\t[activated waiting for user]\n"
      "\t\tQRSTU67890\tcom.example.old (1/1)\tOld\t[terminated waiting to uninstall on reboot]\n");

  const v1::HostInventory inventory = collector().collectSystemExtensions();
  ASSERT_EQ(runner_.calls.size(), 1u);
  EXPECT_EQ(runner_.calls[0].program, "/usr/bin/systemextensionsctl");
  EXPECT_THAT(runner_.calls[0].arguments, ElementsAre("list"));
  EXPECT_EQ(runner_.calls[0].outputLimit, 4'194'304);
  EXPECT_EQ(runner_.calls[0].timeout, 15.0);

  ASSERT_EQ(inventory.status(), v1::INVENTORY_STATUS_COMPLETE);
  const auto& extensions = inventory.system_extensions().extensions();
  ASSERT_EQ(extensions.size(), 4);
  EXPECT_EQ(extensions[0].identifier(), "com.velk.app.filter");
  EXPECT_EQ(extensions[0].team_identifier(), "ABCDE12345");
  EXPECT_EQ(extensions[0].state(), v1::SYSTEM_EXTENSION_STATE_ENABLED);
  EXPECT_EQ(extensions[1].state(), v1::SYSTEM_EXTENSION_STATE_DISABLED);
  EXPECT_EQ(extensions[2].identifier(), "com.example.es");
  EXPECT_FALSE(extensions[2].has_team_identifier());  // unset, not empty
  EXPECT_EQ(extensions[2].state(), v1::SYSTEM_EXTENSION_STATE_WAITING_FOR_USER);
  EXPECT_EQ(extensions[3].state(), v1::SYSTEM_EXTENSION_STATE_OTHER);
}

// An exit status of 1 fails even with text that parses, and a count with no rows following is
// unparsable.
TEST_F(HelperInventoryCollectorTest, SystemExtensionOutcomes) {
  struct Case {
    const char* what;
    CommandResult result;
    const char* detail;  // nullptr: complete and empty
  };
  const Case cases[] = {
      {"no extensions", output("0 extension(s)\n"), nullptr},
      {"no output", CommandResult{std::nullopt, 0}, kSystemExtensionsCtlFailed},
      {"exit 1", output("0 extension(s)\n", 1), kSystemExtensionsCtlFailed},
      {"count without rows", output("2 extension(s)\n"), kSystemExtensionsCtlOutputUnparsable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    runner_.results["list"] = c.result;
    const v1::HostInventory inventory = collector().collectSystemExtensions();
    if (c.detail != nullptr) {
      expectUnavailable(inventory, v1::HostInventory::kSystemExtensions, c.detail);
    } else {
      // Compared as encoded bytes so any field set beyond the status and the empty list would
      // show.
      EXPECT_EQ(schema::encode(inventory),
                (std::vector<std::uint8_t>{0x08, 0x01, 0x8a, 0x01, 0x00}));
    }
  }
}

TEST_F(HelperInventoryCollectorTest, ExecutablePathIsTheLengthLibprocGivesWithBadBytesReplaced) {
  // Process 7's path holds a byte that is not valid UTF-8, which comes back replaced by U+FFFD.
  libproc_.paths = {{7, "/opt/bad\xff" "name"}, {8, "/usr/bin/tool"}};
  EXPECT_EQ(collector().executablePathForProcess(7), "/opt/bad\ufffdname");
  EXPECT_EQ(collector().executablePathForProcess(8), "/usr/bin/tool");
  // Unknown pid 9 makes the fake return 0, which gives nullopt.
  EXPECT_EQ(collector().executablePathForProcess(9), std::nullopt);
  // The 32 bits are taken as the platform's signed process ID.
  collector().executablePathForProcess(0xFFFFFFFFu);
  EXPECT_EQ(libproc_.calls.count(-1), 1u);
}

}  // namespace
}  // namespace velk::inventory

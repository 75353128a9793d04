/*
 * Tests the store against a real temporary directory reached through a fault-injecting file
 * system; an XDG_DATA_HOME lookup places the Application Support directory, and logs are captured
 * by category. The store tests cover save and restore round trips, rejected lists and lists at the
 * limits, failed and contended saves, a missing support directory, how long a copied list lives
 * and concurrent first use of shared. Static tests then check path sanitizing and the
 * first-blocked-path choice without a store.
 */
#include "filter/enforcement_policy_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "filter/testing/encoded_policy.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/testing/fault_injection_file_system.h"
#include "platform/foundation/testing/lock_holder.h"
#include "platform/foundation/testing/temporary_directory.h"
#include "platform/log/testing/capturing_log_sink.h"
#include "schema/support/message_codec.h"
#include "velk/macos/v1/capture.pb.h"

namespace velk::filter {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Bytes = std::vector<std::uint8_t>;

// "e" + COMBINING ACUTE ACCENT and the precomposed "é" of the same path.
const std::string kDecomposed = "/Applications/Cafe\xCC\x81.app/Contents/MacOS/Cafe\xCC\x81";
const std::string kPrecomposed = "/Applications/Caf\xC3\xA9.app/Contents/MacOS/Caf\xC3\xA9";
// An application path that passes sanitizing, used as the usual blocked program.
const std::string kTool = "/Applications/Tool.app/Contents/MacOS/tool";

using testing::encodePolicy;

// A policy of one path, padded so that the whole encoding is exactly `size` bytes.
Bytes policyOfSize(std::size_t size) {
  // tag (1 byte) + length varint (3 bytes for lengths from 2^14 to 2^21 - 1) + the path
  std::string path = "/opt/" + std::string(size - 4 - 5, 'a');
  // For 1048577 the path is 1048572 bytes ("/opt/" and 1048567 letters), encoded as 1 + 3 +
  // 1048572 bytes.
  Bytes bytes = encodePolicy({path});
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
  EXPECT_EQ(bytes.size(), size);
  return bytes;
}

// The real file system, failing calls on demand and recording how much each read may take.
class RecordingFileSystem final : public platform::testing::FaultInjectionFileSystem {
 public:
  // Records each read's limit before delegating, so a test can check that restore bounds its read.
  platform::SysResult<Bytes> readFile(const std::string& path,
                                      std::optional<std::uint64_t> maxBytes) override {
    readLimits.push_back(maxBytes);
    return FaultInjectionFileSystem::readFile(path, maxBytes);
  }

  std::vector<std::optional<std::uint64_t>> readLimits;
};

class EnforcementPolicyStoreTest : public ::testing::Test {
 protected:
  // The lookup answers only XDG_DATA_HOME; a nullopt data home gives a file manager with no
  // Application Support directory.
  platform::NSFileManager fileManager(std::optional<std::string> dataHome) {
    return platform::NSFileManager(
        fileSystem_, [dataHome](const std::string& name) -> std::optional<std::string> {
          if (name == "XDG_DATA_HOME") return dataHome;
          return std::nullopt;
        });
  }
  std::shared_ptr<EnforcementPolicyStore> newStore() {
    return EnforcementPolicyStore::create(fileManager(home_.path()));
  }

  // The path that policyFileURL builds, with the data home as Application Support.
  std::string policyPath() const { return home_.file("Velk/enforcement-policy.pb"); }
  void writePolicyFile(const Bytes& bytes) const {
    std::filesystem::create_directories(home_.file("Velk"));
    // Written directly, bypassing the store, to plant files for restore.
    std::ofstream(policyPath(), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  std::optional<Bytes> readPolicyFile() const {
    std::ifstream in(policyPath(), std::ios::binary);
    if (!in) return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  std::vector<std::string> enforcementMessages() const {
    std::vector<std::string> out;
    // Each message is prefixed with its log type name, giving strings such as "Info: ...".
    for (const platform::LogEntry& entry : log_->entries("velk-filter", "Enforcement")) {
      out.push_back(std::string(platform::logTypeName(entry.type)) + ": " +
                    platform::renderLogMessage(entry.format, entry.arguments, true));
    }
    return out;
  }

  // gtest builds a new fixture for each test, so each test gets a fresh directory, file system and
  // log capture.
  platform::testing::TemporaryDirectory home_;
  std::shared_ptr<RecordingFileSystem> fileSystem_ = std::make_shared<RecordingFileSystem>();
  platform::testing::CapturingLogSink::Installation log_ =
      platform::testing::CapturingLogSink::install();
};

TEST_F(EnforcementPolicyStoreTest, AppliesSavesAndRestoresTheBytesAsReceived) {
  // Of the four entries, "/usr/bin/curl" is a system path and kTool repeats, so two programs
  // remain.
  const Bytes policy = encodePolicy({kTool, "/usr/bin/curl", kTool, "/usr/local/bin/tool"});
  Bytes withUnknownField = policy;
  withUnknownField.insert(withUnknownField.end(), {0x10, 0x07});  // field 2, varint 7

  const auto store = newStore();
  EXPECT_THAT(store->policyFileURL()->path(), policyPath());
  ASSERT_TRUE(store->apply(withUnknownField));
  EXPECT_THAT(store->copyBlockedPaths()->paths(),
              UnorderedElementsAre(kTool, "/usr/local/bin/tool"));
  EXPECT_EQ(readPolicyFile(), withUnknownField) << "saved unchanged, dropped paths and all";

  // A second store over the same directory restores what the first one saved.
  const auto restarted = newStore();
  EXPECT_THAT(restarted->copyBlockedPaths()->paths(),
              UnorderedElementsAre(kTool, "/usr/local/bin/tool"));
  // The apply's message comes first, then the restore's, both in the Enforcement category.
  EXPECT_THAT(enforcementMessages(), ElementsAre("Info: Block list holds 2 programs",
                                                 "Info: Restored a block list of 2 programs"));
  EXPECT_EQ(readPolicyFile(), withUnknownField) << "a restored list is not saved again";
}

TEST_F(EnforcementPolicyStoreTest, RejectedListsChangeNothing) {
  const Bytes accepted = encodePolicy({kTool});
  struct Case {
    const char* what;
    Bytes policy;
    std::string log;
  };
  // Each case fails a different check: size, decoding, UTF-8 in a path, and the raw entry count.
  const std::vector<Case> cases = {
      {"one byte over the size limit", policyOfSize(1048577),
       "Error: Rejected a block list of 1048577 bytes; the limit is 1048576"},
      {"not a policy", Bytes{0xFF}, "Error: Rejected a block list that does not decode"},
      {"invalid UTF-8 in a path", Bytes{0x0A, 0x02, 0x2F, 0xC3},
       "Error: Rejected a block list that does not decode"},
      {"1025 paths, all the same", encodePolicy(std::vector<std::string>(1025, kTool)),
       "Error: Rejected a block list of 1025 programs; the limit is 1024"},
  };
  // Each case starts from a fresh store that holds kTool with one counted drop, so any change to
  // the list, the counters or the file would show.
  for (const Case& c : cases) {
    const auto store = newStore();
    ASSERT_TRUE(store->apply(accepted));
    store->recordDrop(kTool);
    const std::optional<Bytes> reportBefore = store->reportData();
    // Cleared so that only the rejected apply's message is compared.
    log_->clear();

    EXPECT_FALSE(store->apply(c.policy)) << c.what;
    EXPECT_THAT(enforcementMessages(), ElementsAre(c.log)) << c.what;
    EXPECT_THAT(store->copyBlockedPaths()->paths(), ElementsAre(kTool)) << c.what;
    EXPECT_EQ(store->reportData(), reportBefore) << c.what;
    EXPECT_EQ(readPolicyFile(), accepted) << c.what;
  }
}

TEST_F(EnforcementPolicyStoreTest, AcceptsListsAtTheLimits) {
  struct Case {
    const char* what;
    Bytes policy;
    std::size_t programs;
  };
  // The 1024 system paths pass the count but none is kept; an empty buffer decodes to an empty
  // policy.
  const std::vector<Case> cases = {
      {"exactly 1048576 bytes", policyOfSize(1048576), 1},
      {"1024 paths, every one a system program",
       encodePolicy(std::vector<std::string>(1024, "/bin/sh")), 0},
      {"an empty buffer", Bytes{}, 0},
  };
  for (const Case& c : cases) {
    const auto store = newStore();
    ASSERT_TRUE(store->apply(encodePolicy({kTool})));
    log_->clear();

    EXPECT_TRUE(store->apply(c.policy)) << c.what;
    EXPECT_EQ(store->copyBlockedPaths()->size(), c.programs) << c.what;
    EXPECT_THAT(enforcementMessages(),
                ElementsAre("Info: Block list holds " + std::to_string(c.programs) + " programs"))
        << c.what;
    // The file holds exactly what was applied, even when nothing was kept.
    EXPECT_EQ(readPolicyFile(), c.policy) << c.what;
  }
}

TEST_F(EnforcementPolicyStoreTest, RestoresAnEmptyListFromAFileThatCannotBeUsed) {
  struct Case {
    const char* what;
    std::optional<Bytes> file;
    std::vector<std::string> log;
  };
  // Only the zero-byte file decodes, to an empty policy, so it is the one case that logs a
  // restore; the others fail without a message.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, {}},
      {"a zero-byte file", Bytes{}, {"Info: Restored a block list of 0 programs"}},
      {"one byte over the size limit", policyOfSize(1048577), {}},
      {"not a policy", Bytes{0x0A, 0x05, 0x2F}, {}},
      {"1025 paths", encodePolicy(std::vector<std::string>(1025, kTool)), {}},
  };
  for (const Case& c : cases) {
    // Removed first so that a file from the previous case cannot leak into "no file".
    std::filesystem::remove(policyPath());
    if (c.file) writePolicyFile(*c.file);
    log_->clear();
    fileSystem_->readLimits.clear();

    const auto store = newStore();
    EXPECT_TRUE(store->copyBlockedPaths()->empty()) << c.what;
    EXPECT_EQ(enforcementMessages(), c.log) << c.what;
    EXPECT_THAT(fileSystem_->readLimits, ElementsAre(std::optional<std::uint64_t>(1048577)))
        << c.what << ": the read never takes more than the limit plus one byte";
  }
}

TEST_F(EnforcementPolicyStoreTest, AFailedSaveKeepsThePreviousFileAndInstallsTheList) {
  using Operation = platform::testing::FaultInjectionFileSystem::Operation;
  const Bytes first = encodePolicy({"/opt/first"});
  // A write that fails half-way and a rename that fails after a complete temporary file.
  for (const Operation failing : {Operation::kWrite, Operation::kRename}) {
    const auto store = newStore();
    ASSERT_TRUE(store->apply(first));
    log_->clear();

    // ENOSPC comes back as NSFileWriteOutOfSpaceError in the Cocoa domain, as checked below.
    fileSystem_->fail(failing, ENOSPC);
    EXPECT_TRUE(store->apply(encodePolicy({"/opt/second"})));
    // Healed before the file is read back, so the test's own reads are not failed.
    fileSystem_->heal(failing);
    EXPECT_THAT(store->copyBlockedPaths()->paths(), ElementsAre("/opt/second"));
    // The earlier file survives both failures.
    EXPECT_EQ(readPolicyFile(), first);
    for (const auto& entry : std::filesystem::directory_iterator(home_.file("Velk"))) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos)
          << "no temporary file left behind: " << entry.path();
    }

    const std::vector<platform::LogEntry> entries = log_->entries("velk-filter", "Enforcement");
    // The save error comes first because save runs before the count is logged.
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[0].type, platform::OS_LOG_TYPE_ERROR);
    EXPECT_EQ(entries[0].format,
              "Failed to save the block list: %{public}s#%{public}ld %{private}s");
    ASSERT_EQ(entries[0].arguments.size(), 3U);
    EXPECT_EQ(entries[0].arguments[0].text, "NSCocoaErrorDomain");
    EXPECT_EQ(entries[0].arguments[1].integer, platform::NSFileWriteOutOfSpaceError);
    EXPECT_TRUE(entries[0].arguments[2].isPrivate);
    EXPECT_EQ(entries[1].message(), "Block list holds 1 programs");
  }
}

// The folder of the policy file may be opened by other users, who can then hold its lock: a block
// list is still applied, saved and answered.
TEST_F(EnforcementPolicyStoreTest, SavesWhileAnotherProcessHoldsTheFoldersLock) {
  std::filesystem::create_directories(home_.file("Velk"));
  const platform::testing::LockHolder holder(home_.file("Velk"));
  ASSERT_TRUE(holder.took());
  const Bytes policy = encodePolicy({kTool});
  const auto store = newStore();
  EXPECT_TRUE(store->apply(policy));
  // Still held after apply returned, so the save did not wait for the holder to let go.
  EXPECT_TRUE(holder.holds()) << "answered while the lock was held";
  EXPECT_EQ(readPolicyFile(), policy);
  EXPECT_THAT(store->copyBlockedPaths()->paths(), ElementsAre(kTool));
}

TEST_F(EnforcementPolicyStoreTest, AnUncreatableDirectoryIsLoggedAndTheListStillInstalled) {
  // A regular file named Velk stops the directory from being created.
  std::ofstream(home_.file("Velk")) << "a file where the directory belongs";
  const auto store = newStore();
  EXPECT_TRUE(store->apply(encodePolicy({kTool})));
  EXPECT_THAT(store->copyBlockedPaths()->paths(), ElementsAre(kTool));
  const std::vector<std::string> messages = enforcementMessages();
  ASSERT_EQ(messages.size(), 2U);
  EXPECT_THAT(messages[0],
              ::testing::StartsWith("Error: Failed to save the block list: NSCocoaErrorDomain#"));
}

TEST_F(EnforcementPolicyStoreTest, WithoutApplicationSupportNothingIsSavedOrRestored) {
  // A nullopt data home leaves no Application Support directory.
  const auto store = EnforcementPolicyStore::create(fileManager(std::nullopt));
  EXPECT_EQ(store->policyFileURL(), std::nullopt);
  EXPECT_TRUE(store->apply(encodePolicy({kTool})));
  EXPECT_THAT(store->copyBlockedPaths()->paths(), ElementsAre(kTool));
  EXPECT_THAT(enforcementMessages(), ElementsAre("Info: Block list holds 1 programs"));
  // No read was attempted, so restore stopped at the missing URL.
  EXPECT_THAT(fileSystem_->readLimits, IsEmpty());
}

TEST_F(EnforcementPolicyStoreTest, ACopiedBlockListOutlivesLaterApplies) {
  const auto store = newStore();
  ASSERT_TRUE(store->apply(encodePolicy({kPrecomposed})));
  const std::shared_ptr<const BlockedPathSet> copy = store->copyBlockedPaths();
  ASSERT_TRUE(store->apply(encodePolicy({"/opt/other"})));
  // The copy still matches the decomposed spelling of its precomposed entry.
  EXPECT_TRUE(copy->contains(kDecomposed));
  EXPECT_FALSE(copy->contains("/opt/other"));
  // The store's current list no longer holds the earlier entry.
  EXPECT_FALSE(store->copyBlockedPaths()->contains(kPrecomposed));
}

TEST_F(EnforcementPolicyStoreTest, ConcurrentFirstUsesOfSharedRestoreOnce) {
  writePolicyFile(encodePolicy({kTool}));
  // shared() uses the default file manager, which here reads the process environment, so the
  // variable is set before the first call.
  ASSERT_EQ(setenv("XDG_DATA_HOME", home_.path().c_str(), 1), 0);
  std::vector<const EnforcementPolicyStore*> seen(8);
  {
    // jthreads join when the vector leaves this scope, so all calls have finished before the
    // checks.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&seen, i] { seen[i] = EnforcementPolicyStore::shared().get(); });
    }
  }
  for (const EnforcementPolicyStore* store : seen) EXPECT_EQ(store, seen.front());
  EXPECT_THAT(seen.front()->copyBlockedPaths()->paths(), ElementsAre(kTool));
  // One restore message for eight threads shows that creation ran once.
  EXPECT_THAT(enforcementMessages(), ElementsAre("Info: Restored a block list of 1 programs"));
}

// The sanitizing rules and the first-blocked-path choice need no store.

struct PathCase {
  std::string path;
  bool kept;
  const char* why;
};

TEST(SanitizeBlockListTest, KeepsOnlyBlockableAbsolutePaths) {
  // Each case is checked alone, so its kept flag decides whether the set's size is one or zero.
  const std::vector<PathCase> cases = {
      {kTool, true, "an application"},
      {"/usr/local/bin/tool", true, "/usr/local/ is not the system's"},
      {"/usr", true, "no trailing slash, so not under /usr/"},
      {"/", true, "the root alone"},
      {"/opt/x/..", true, "a final /.. is not /../"},
      {"usr/bin/x", false, "relative"},
      {"", false, "empty"},
      {"/Applications/A.app/../B", false, "holds /../"},
      {"/usr/local/../bin/sh", false, "/../ escapes /usr/local/"},
      {"/usr/bin/curl", false, "system"},
      {"/bin/sh", false, "system"},
      {"/sbin/ping", false, "system"},
      {"/System/Applications/Mail.app/Contents/MacOS/Mail", false, "system"},
      {"/Library/Apple/usr/bin/x", false, "system"},
  };
  for (const PathCase& c : cases) {
    const std::optional<BlockedPathSet> set = EnforcementPolicyStore::sanitizeBlockList({c.path});
    ASSERT_TRUE(set.has_value()) << c.path;
    EXPECT_EQ(set->contains(c.path), c.kept) << c.path << ": " << c.why;
    EXPECT_EQ(set->size(), c.kept ? 1U : 0U) << c.path;
  }
}

TEST(SanitizeBlockListTest, CanonicallyEquivalentPathsAreOneEntryKeepingTheFirstText) {
  // Four entries in, two kept: the two spellings merge, and so do the repeated "/opt/a".
  const std::optional<BlockedPathSet> set =
      EnforcementPolicyStore::sanitizeBlockList({kDecomposed, kPrecomposed, "/opt/a", "/opt/a"});
  ASSERT_TRUE(set.has_value());
  EXPECT_THAT(set->paths(), UnorderedElementsAre(kDecomposed, "/opt/a"));
  EXPECT_TRUE(set->contains(kPrecomposed));
}

TEST(FirstBlockedPathTest, PrefersTheFirstBlockedArgument) {
  // Holds the precomposed path and the replacement character, for the spelling and ill-formed
  // cases below.
  const BlockedPathSet blocked({"/opt/a", "/opt/b", kPrecomposed, "/opt/\xEF\xBF\xBD"});
  struct Case {
    std::optional<std::string> first, second, expected;
  };
  const std::vector<Case> cases = {
      {"/opt/a", "/opt/b", "/opt/a"},
      {"/opt/x", "/opt/b", "/opt/b"},
      {std::nullopt, "/opt/b", "/opt/b"},
      {"/opt/a", std::nullopt, "/opt/a"},
      {"/opt/x", "/opt/y", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      // A signature that spells the path decomposed matches, and is counted as it spells it.
      {kDecomposed, std::nullopt, kDecomposed},
      {"/opt/x", kDecomposed, kDecomposed},
      // Ill-formed bytes are not the replacement character that a list may hold.
      {"/opt/\xFF", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EnforcementPolicyStore::firstBlockedPath(c.first, c.second, blocked), c.expected)
        << c.first.value_or("<none>") << " / " << c.second.value_or("<none>");
  }
  // An empty set answers nothing even for arguments that would otherwise match.
  EXPECT_EQ(EnforcementPolicyStore::firstBlockedPath("/opt/a", "/opt/b", BlockedPathSet()),
            std::nullopt);
}

}  // namespace
}  // namespace velk::filter

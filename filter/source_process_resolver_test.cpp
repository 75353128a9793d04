/*
 * Exercises SourceProcessResolver against a fake Security backend and a libproc table of fixed
 * answers. The fake backend is installed for each fixture, and the libproc table counts its calls
 * and records the buffer sizes it is offered. A token's signature, read through the fake, supplies
 * the signed path, identifier, team and signing status, while the process ID taken from the token
 * feeds the libproc path and name. The tests cover each look-up outcome, how the
 * container-application check depends on the filter's own signature, cache hits and the reset on
 * overflow, concurrent resolves, decoding of libproc text, a pass through the real platform, and
 * pid extraction.
 */
#include "filter/source_process_resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "filter/testing/app_requirement.h"
#include "platform/foundation/property_list.h"
#include "platform/log/testing/capturing_log_sink.h"
#include "platform/security/security_backend.h"
#include "platform/security/testing/fake_security_backend.h"
#include "platform/system/testing/audit_token_builder.h"

namespace velk::filter {
namespace {

using platform::testing::FakeSecurityBackend;
using platform::testing::SigningInformation;
using Bytes = std::vector<std::uint8_t>;
using ResolvedProcess = SourceProcessResolver::ResolvedProcess;

using testing::kTeam;
using testing::kVelkRequirement;

// The same pid with different generations gives different tokens, which the tests use as separate
// guests and separate cache keys; generation 7 is used when none is given.
Bytes tokenBytes(pid_t pid, std::uint32_t generation = 7) {
  const auto bytes = platform::auditTokenBytes(platform::testing::makeAuditToken(pid, generation));
  return Bytes(bytes.begin(), bytes.end());
}

// A process table of fixed answers, counting the calls it gets. An answer of raw bytes is
// written as libproc would, zero-terminated when it fits.
class CountingLibProc final : public platform::LibProc {
 public:
  int proc_pidpath(int pid, void* buffer, std::uint32_t size) const override {
    return answer(paths, pid, buffer, size, pathBufferSizes);
  }
  int proc_name(int pid, void* buffer, std::uint32_t size) const override {
    return answer(names, pid, buffer, size, nameBufferSizes);
  }

  std::map<int, std::string> paths;
  std::map<int, std::string> names;
  // Atomic because, in the concurrency test, resolves from several threads reach the table at
  // once.
  mutable std::atomic<int> calls{0};
  // Appended to by every resolving thread; read only once they have finished.
  mutable std::vector<std::uint32_t> pathBufferSizes, nameBufferSizes;

 private:
  // Guards only the two size vectors; the maps are filled before any resolve and are only read
  // afterwards.
  mutable std::mutex sizesLock_;

  // Counts the call and records the offered size, then copies at most size bytes of the stored
  // text and returns its full length. An unknown pid answers 0 and leaves the buffer untouched.
  // For a 4096-byte text and a 4096-byte buffer, all bytes are copied and 4096 is returned, with
  // no zero after them.
  int answer(const std::map<int, std::string>& table, int pid, void* buffer, std::uint32_t size,
             std::vector<std::uint32_t>& sizes) const {
    ++calls;
    {
      const std::lock_guard guard(sizesLock_);
      sizes.push_back(size);
    }
    const auto it = table.find(pid);
    if (it == table.end()) return 0;
    std::memcpy(buffer, it->second.data(), std::min<std::size_t>(it->second.size(), size));
    return static_cast<int>(it->second.size());
  }
};

class SourceProcessResolverTest : public ::testing::Test {
 protected:
  // The own signature carries team kTeam, which the container-application check depends on. Pids
  // 100 and 200 have a path and a name; every other pid gets 0 from libproc.
  SourceProcessResolverTest() {
    security_.self().signingInformation =
        SigningInformation().identifier("velk-filter").teamIdentifier(kTeam).build();
    libproc_.paths = {{100, "/proc/path/of/100"}, {200, "/proc/path/of/200"}};
    libproc_.names = {{100, "name100"}, {200, "name200"}};
  }

  // A signed guest for `token` whose signature names `mainExecutable`.
  FakeSecurityBackend::Code& signedGuest(const Bytes& token, const std::string& mainExecutable,
                                         const std::string& identifier = "com.example.tool",
                                         const std::string& team = kTeam) {
    // Registers the guest for this token with the fake, then replaces its signing information so
    // that it names the identifier, team and main executable.
    FakeSecurityBackend::Code& code = security_.guest(token, mainExecutable);
    code.signingInformation = SigningInformation()
                                  .identifier(identifier)
                                  .teamIdentifier(team)
                                  .mainExecutable(mainExecutable)
                                  .build();
    return code;
  }

  FakeSecurityBackend security_;
  // Declared after security_, so the fake is installed only once it exists and is removed before
  // it is destroyed.
  platform::ScopedSecurityBackend securityScope_{security_};
  CountingLibProc libproc_;
  // Captures log messages so the tests can check the debug message about an unreadable signature.
  platform::testing::CapturingLogSink::Installation log_ =
      platform::testing::CapturingLogSink::install();
};

TEST_F(SourceProcessResolverTest, OutcomesOfTheLookUps) {
  using velk::v1::SIGNING_STATUS_INVALID;
  using velk::v1::SIGNING_STATUS_TRUSTED;
  using velk::v1::SIGNING_STATUS_UNSIGNED;
  using velk::v1::SIGNING_STATUS_UNSPECIFIED;

  const Bytes unsignedGuest = tokenBytes(100, 1);
  // The guest look-up itself fails as unsigned, so no signing information is read and the path
  // comes from libproc.
  security_.guest(unsignedGuest, "/x", platform::errSecCSUnsigned);
  const Bytes gone = tokenBytes(100, 2);  // the fake knows no guest: errSecCSNoSuchCode
  const Bytes velkApp = tokenBytes(200, 3);
  // Only this guest satisfies kVelkRequirement, which makes it the container application.
  signedGuest(velkApp, "/Applications/Velk.app/Contents/MacOS/velk-app", "velk-app")
      .satisfiedRequirements = {kVelkRequirement};
  const Bytes otherTeam = tokenBytes(200, 4);
  // Same identifier "velk-app" but another team and no satisfied requirement: trusted, yet not the
  // container application.
  signedGuest(otherTeam, "/Applications/Other.app/Contents/MacOS/other", "velk-app", "ZZZZZ99999");
  const Bytes brokenSignature = tokenBytes(200, 5);
  // A validity failure gives SIGNING_STATUS_INVALID, yet the signed path, identifier and team are
  // still reported.
  signedGuest(brokenSignature, "/opt/tampered").validity = platform::errSecCSSignatureFailed;
  const Bytes noMainExecutable = tokenBytes(200, 6);
  // Signing information with an identifier only. With no main executable, the path falls back to
  // libproc for pid 200, and the unsigned validity gives SIGNING_STATUS_UNSIGNED.
  security_.guest(noMainExecutable, "/opt/adhoc").signingInformation =
      SigningInformation().identifier("adhoc").build();
  security_.guest(noMainExecutable, "/opt/adhoc").validity = platform::errSecCSUnsigned;
  const Bytes mainExecutableNotAURL = tokenBytes(200, 8);
  // The main executable and identifier are integers rather than the expected types, so both are
  // dropped while the string team is kept.
  security_.guest(mainExecutableNotAURL, "/opt/odd").signingInformation =
      platform::PropertyList::dictionary(
          {{std::string(platform::kSecCodeInfoMainExecutable), platform::PropertyList::integer(1)},
           {std::string(platform::kSecCodeInfoIdentifier), platform::PropertyList::integer(2)},
           {std::string(platform::kSecCodeInfoTeamIdentifier),
            platform::PropertyList::string(kTeam)}});
  const Bytes noStaticCode = tokenBytes(200, 9);
  // Without static code no signing information is read at all, but the guest's validity still
  // reports trusted.
  signedGuest(noStaticCode, "/opt/nostatic").copyStaticCodeStatus =
      platform::errSecCSStaticCodeNotFound;
  // 31 bytes yield no pid, so libproc gives neither path nor name. The Security look-up still
  // finds the guest registered under these exact bytes.
  const Bytes shortToken(31, 0x01);
  signedGuest(shortToken, "/opt/short");
  const Bytes pidZero = tokenBytes(0);
  const Bytes unknownPid = tokenBytes(300);

  struct Case {
    const char* what;
    Bytes token;
    // Fields in order: path (signed path and path by process ID), process name, identifier, team,
    // signing status, isVelk.
    ResolvedProcess expected;
  };
  const std::vector<Case> cases = {
      {"guest look-up says unsigned",
       unsignedGuest,
       {{std::nullopt, "/proc/path/of/100"},
        "name100",
        std::nullopt,
        std::nullopt,
        SIGNING_STATUS_UNSIGNED,
        false}},
      {"guest look-up fails otherwise",
       gone,
       {{std::nullopt, "/proc/path/of/100"},
        "name100",
        std::nullopt,
        std::nullopt,
        SIGNING_STATUS_UNSPECIFIED,
        false}},
      {"the container application",
       velkApp,
       {{"/Applications/Velk.app/Contents/MacOS/velk-app", std::nullopt},
        "name200",
        "velk-app",
        kTeam,
        SIGNING_STATUS_TRUSTED,
        true}},
      {"same identifier, another team",
       otherTeam,
       {{"/Applications/Other.app/Contents/MacOS/other", std::nullopt},
        "name200",
        "velk-app",
        "ZZZZZ99999",
        SIGNING_STATUS_TRUSTED,
        false}},
      {"signature broken",
       brokenSignature,
       {{"/opt/tampered", std::nullopt},
        "name200",
        "com.example.tool",
        kTeam,
        SIGNING_STATUS_INVALID,
        false}},
      {"no main executable, validity says unsigned",
       noMainExecutable,
       {{std::nullopt, "/proc/path/of/200"},
        "name200",
        "adhoc",
        std::nullopt,
        SIGNING_STATUS_UNSIGNED,
        false}},
      {"entries of the wrong types",
       mainExecutableNotAURL,
       {{std::nullopt, "/proc/path/of/200"},
        "name200",
        std::nullopt,
        kTeam,
        SIGNING_STATUS_TRUSTED,
        false}},
      {"no static code, so no signing information",
       noStaticCode,
       {{std::nullopt, "/proc/path/of/200"},
        "name200",
        std::nullopt,
        std::nullopt,
        SIGNING_STATUS_TRUSTED,
        false}},
      {"a 31-byte token reaches Security unchanged but has no pid",
       shortToken,
       {{"/opt/short", std::nullopt},
        std::nullopt,
        "com.example.tool",
        kTeam,
        SIGNING_STATUS_TRUSTED,
        false}},
      {"process ID 0",
       pidZero,
       {{std::nullopt, std::nullopt},
        std::nullopt,
        std::nullopt,
        std::nullopt,
        SIGNING_STATUS_UNSPECIFIED,
        false}},
      {"process table knows nothing",
       unknownPid,
       {{std::nullopt, std::nullopt},
        std::nullopt,
        std::nullopt,
        std::nullopt,
        SIGNING_STATUS_UNSPECIFIED,
        false}},
  };

  SourceProcessResolver resolver(libproc_);
  for (const Case& c : cases) {
    log_->clear();
    EXPECT_EQ(resolver.resolve(c.token), c.expected) << c.what;
    // The debug message is expected exactly when no signed path came back, which includes every
    // case answered by libproc alone.
    const std::vector<std::string> expectedLog =
        c.expected.path.signedPath
            ? std::vector<std::string>{}
            : std::vector<std::string>{"Could not read the code signature of a flow's process"};
    EXPECT_EQ(log_->messages(), expectedLog) << c.what;
    if (!log_->entries().empty()) {
      EXPECT_EQ(log_->entries()[0].type, platform::OS_LOG_TYPE_DEBUG);
      EXPECT_EQ(log_->entries()[0].category, "Identity");
    }
  }
}

// Each case breaks the filter's own signature in one way. The guest still satisfies
// kVelkRequirement in the fake, and the test checks that the resolver then does not report it as
// the container application.
TEST_F(SourceProcessResolverTest, WithoutItsOwnRequirementNothingIsTheContainerApplication) {
  struct Case {
    const char* what;
    std::function<void(FakeSecurityBackend&)> breakOwnSignature;
  };
  const std::vector<Case> cases = {
      {"no team in the own signature",
       [](FakeSecurityBackend& fake) {
         fake.self().signingInformation = SigningInformation().identifier("velk-filter").build();
       }},
      {"own signature unreadable",
       [](FakeSecurityBackend& fake) { fake.selfStatus = platform::errSecCSUnsigned; }},
      {"requirement does not compile",
       [](FakeSecurityBackend& fake) { fake.requirementStatus = platform::errSecCSReqInvalid; }},
  };
  const Bytes velkApp = tokenBytes(200);
  signedGuest(velkApp, "/Applications/Velk.app/Contents/MacOS/velk-app", "velk-app")
      .satisfiedRequirements = {kVelkRequirement};
  // Shows the guest is recognised under the intact fixture, so a false result below comes from the
  // broken own signature.
  ASSERT_TRUE(SourceProcessResolver(libproc_).resolve(velkApp).isVelk) << "the fixture itself";

  for (const Case& c : cases) {
    FakeSecurityBackend broken;
    // Starts from the fixture's own signing information, so each case changes only what its lambda
    // sets.
    broken.self().signingInformation = security_.self().signingInformation;
    c.breakOwnSignature(broken);
    broken.guest(velkApp, "/Applications/Velk.app/Contents/MacOS/velk-app")
        .satisfiedRequirements = {kVelkRequirement};
    // Installed before the resolver is built, so everything the resolver reads of its own
    // signature in this iteration comes from the broken fake.
    const platform::ScopedSecurityBackend scope(broken);
    const ResolvedProcess resolved = SourceProcessResolver(libproc_).resolve(velkApp);
    EXPECT_FALSE(resolved.isVelk) << c.what;
    // The guest's own status is unaffected; only the container-application verdict changes.
    EXPECT_EQ(resolved.signingStatus, velk::v1::SIGNING_STATUS_TRUSTED) << c.what;
  }
}

TEST_F(SourceProcessResolverTest, ServesRepeatsFromTheCacheUntilItIsFull) {
  SourceProcessResolver resolver(libproc_);
  const Bytes first = tokenBytes(100, 1);
  signedGuest(first, "/opt/first");
  const ResolvedProcess firstAnswer = resolver.resolve(first);
  ASSERT_EQ(firstAnswer.path.signedPath, "/opt/first");

  // Counts are taken after the first resolve, so any increase comes from the repeat.
  const int securityCalls = security_.calls();
  const int libprocCalls = libproc_.calls;
  log_->clear();
  EXPECT_EQ(resolver.resolve(first), firstAnswer);
  EXPECT_EQ(security_.calls(), securityCalls) << "a hit makes no Security call";
  EXPECT_EQ(libproc_.calls, libprocCalls) << "a hit makes no libproc call";

  // Tokens that differ only in length, or in a byte the process ID does not use, are other keys.
  for (const Bytes& other : {Bytes(first.begin(), first.end() - 1), tokenBytes(100, 2)}) {
    const int before = security_.calls();
    // Neither token is registered with the fake, so its answer differs from the signed one, and a
    // new Security call shows it missed the cache.
    EXPECT_NE(resolver.resolve(other), firstAnswer);
    EXPECT_GT(security_.calls(), before);
  }

  // Fill the cache to exactly 4096 entries (three are in already): all of them stay.
  for (std::uint32_t i = 3; i < SourceProcessResolver::kMaxCachedProcesses; ++i) {
    // i runs from 3 to 4095, adding 4093 distinct pid-1000 tokens to the three already cached, for
    // exactly 4096.
    resolver.resolve(tokenBytes(1000, i));
  }
  int before = security_.calls();
  EXPECT_EQ(resolver.resolve(first), firstAnswer);
  EXPECT_EQ(security_.calls(), before) << "4096 entries fit";

  // One more: the cache starts over with only the newest.
  const Bytes newest = tokenBytes(1000, 999999);
  // The 4097th key; after it, only this token remains cached.
  resolver.resolve(newest);
  before = security_.calls();
  resolver.resolve(newest);
  EXPECT_EQ(security_.calls(), before) << "the newest token is cached";
  EXPECT_EQ(resolver.resolve(first), firstAnswer);
  EXPECT_GT(security_.calls(), before) << "an entry from before the reset is looked up again";
}

TEST_F(SourceProcessResolverTest, ConcurrentResolvesAgree) {
  std::vector<Bytes> tokens;
  // Sixteen tokens for the same pid, each signed with its own path, so a cross-wired cache entry
  // shows as a wrong path.
  for (std::uint32_t i = 0; i < 16; ++i) {
    tokens.push_back(tokenBytes(100, i));
    signedGuest(tokens.back(), "/opt/tool" + std::to_string(i));
  }
  SourceProcessResolver resolver(libproc_);
  std::atomic<int> wrong{0};
  {
    // jthreads join when this block ends, so wrong and the recorded buffer sizes are read only
    // after every thread has finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int round = 0; round < 50; ++round) {
          for (std::size_t i = 0; i < tokens.size(); ++i) {
            // Four threads of 50 rounds over 16 tokens: 3200 checked resolves.
            if (resolver.resolve(tokens[i]).path.signedPath != "/opt/tool" + std::to_string(i))
              ++wrong;
          }
        }
      });
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST_F(SourceProcessResolverTest, ProcessTableTextsAreDecodedAndBounded) {
  struct Case {
    const char* what;
    std::string answer;  // bytes the fake writes; absent pid when empty and unmapped
    std::optional<std::string> path;
  };
  // The 4096-byte case fills the path buffer exactly, with no zero byte, and must still be read
  // whole. The single zero byte gives an empty text, which counts as no path.
  const std::vector<Case> cases = {
      {"plain", "/usr/local/bin/tool", "/usr/local/bin/tool"},
      {"invalid UTF-8 is replaced", "/opt/a\xC3(", "/opt/a\xEF\xBF\xBD("},
      {"stops at the first zero byte", std::string("/opt/a\0/b", 9), "/opt/a"},
      {"an empty text is no answer", std::string("\0", 1), std::nullopt},
      {"fills the whole buffer without a zero", std::string(4096, 'x'), std::string(4096, 'x')},
  };
  for (const Case& c : cases) {
    // Every case answers for pid 42 in the shared table.
    libproc_.paths[42] = c.answer;
    const SourceProcessResolver resolver(libproc_);
    EXPECT_EQ(resolver.executablePathForPID(42), c.path) << c.what;
  }
  const SourceProcessResolver resolver(libproc_);
  EXPECT_EQ(resolver.executablePathForPID(43), std::nullopt) << "libproc answers 0";
  EXPECT_EQ(resolver.processNameForPID(100), "name100");
  // The last path read offered 4096 bytes and the last name read offered 64.
  EXPECT_EQ(libproc_.pathBufferSizes.back(), 4096U);
  EXPECT_EQ(libproc_.nameBufferSizes.back(), 64U);
}

// The real process table and code-signing backend, on this (unsigned) test program.
TEST(SourceProcessResolverSystemTest, ResolvesThisProcessThroughTheRealPlatform) {
  // The real audit token of this test process.
  const auto token = platform::LibProc::system().auditTokenForPid(getpid());
  ASSERT_TRUE(token.has_value());
  const auto bytes = platform::auditTokenBytes(*token);
  SourceProcessResolver resolver;
  const ResolvedProcess resolved = resolver.resolve(bytes);

  const std::string exe = std::filesystem::read_symlink("/proc/self/exe");
  // Accepts the path from either source, since this unsigned program may have no signed path.
  EXPECT_EQ(resolved.path.signedPath.value_or(resolved.path.byProcessID.value_or("")), exe);
  // The expected name is the executable's file name cut to its first 15 characters.
  EXPECT_EQ(resolved.processName, exe.substr(exe.rfind('/') + 1).substr(0, 15));
  EXPECT_EQ(resolved.signingStatus, velk::v1::SIGNING_STATUS_UNSIGNED);
  EXPECT_FALSE(resolved.isVelk);
}

// Only a 32-byte token with a pid above zero yields a pid; pid 0, pid -5, 33 bytes and an empty
// token all yield none.
TEST(PidFromAuditTokenTest, UsesOnlyThirtyTwoByteTokensWithAPositivePid) {
  EXPECT_EQ(SourceProcessResolver::pidFromAuditToken(tokenBytes(4242)), 4242);
  EXPECT_EQ(SourceProcessResolver::pidFromAuditToken(tokenBytes(0)), std::nullopt);
  EXPECT_EQ(SourceProcessResolver::pidFromAuditToken(tokenBytes(-5)), std::nullopt);
  Bytes longer = tokenBytes(4242);
  longer.push_back(0);
  EXPECT_EQ(SourceProcessResolver::pidFromAuditToken(longer), std::nullopt);
  EXPECT_EQ(SourceProcessResolver::pidFromAuditToken(Bytes{}), std::nullopt);
}

}  // namespace
}  // namespace velk::filter

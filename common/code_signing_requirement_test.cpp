/*
 * Tests the requirement builder in three ways. The two character checks run against lists of
 * accepted and refused text. The builder runs against a fake Security backend set up for each
 * failure in turn. Finally, signed, ad-hoc and unsigned copies of this test program are run with
 * the real backend. Each copy is this same program started with one environment variable set,
 * which makes it print its result and exit before any test runs.
 */
#include "common/code_signing_requirement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <filesystem>

#include "platform/security/security_backend.h"
#include "platform/security/testing/fake_security_backend.h"
#include "platform/security/testing/test_pki.h"

namespace velk {
namespace {

using platform::PropertyList;
using platform::testing::FakeSecurityBackend;
using platform::testing::SigningInformation;

constexpr const char* kPrintRequirementFor = "VELK_TEST_PRINT_REQUIREMENT_FOR";

// When started with kPrintRequirementFor set, this test program is a signed copy of itself run by
// the tests below: it prints what codeSigningRequirement gives from its own signature, and ends.
const bool kRunAsRequirementPrinter = [] {
  // This runs at static initialization, before the test runner starts. Without the variable the
  // value is false and the program goes on as an ordinary test run.
  const char* identifier = std::getenv(kPrintRequirementFor);
  if (identifier == nullptr) return false;
  const auto requirement = codeSigningRequirement(identifier);
  // The "requirement:" prefix lets the parent tell a built requirement from the word "nothing",
  // whatever the requirement text holds.
  std::printf("%s", requirement ? ("requirement:" + *requirement).c_str() : "nothing");
  std::fflush(stdout);
  // _Exit skips static destructors and does not flush stdio, so the flush above is what gets the
  // output into the pipe.
  std::_Exit(0);
}();

std::string expectedRequirement(const std::string& identifier, const std::string& team) {
  return "anchor apple generic and identifier \"" + identifier +
         "\" and certificate leaf[subject.OU] = \"" + team + "\"";
}

TEST(IsValidTeamIdentifierTest, OnlyDigitsAndCapitalLetters) {
  for (const char* valid : {"ABCDE12345", "0123456789", "Z", ""}) {
    EXPECT_TRUE(isValidTeamIdentifier(valid)) << valid;
  }
  for (const char* invalid : {"ABCDe12345", "ABCDE-1234", "ABCDE 1234", "ABCDÉ12345", "AB\tC",
                              "ABC@", "[AB", "AB`"}) {
    EXPECT_FALSE(isValidTeamIdentifier(invalid)) << invalid;
  }
  // The string_view length of 4 includes the zero byte, so it is checked like any other byte and
  // refused.
  EXPECT_FALSE(isValidTeamIdentifier(std::string_view("AB\0C", 4)));
}

TEST(IsAllowedPeerIdentifierTest, ExactlyTheThreeIdentifiers) {
  for (const char* allowed : {"velk-app", "velk-filter", "velk-inventory"}) {
    EXPECT_TRUE(isAllowedPeerIdentifier(allowed)) << allowed;
  }
  for (const char* other : {"", "velk-app ", " velk-app", "Velk-app", "velk-ap", "velk-app\"",
                            "com.apple.velk-app"}) {
    EXPECT_FALSE(isAllowedPeerIdentifier(other)) << other;
  }
}

// The requirement builder against every outcome of the Security calls it makes.
TEST(CodeSigningRequirementTest, EveryFailureGivesNothing) {
  const auto withTeam = [](const PropertyList& team) {
    // Signing information holding the given value under "teamid", so each case below varies only
    // the type and text of the team.
    return PropertyList::dictionary({{"teamid", team}, {"identifier", PropertyList::string("x")}});
  };
  struct Case {
    const char* what;
    std::function<void(FakeSecurityBackend&)> setUp;
    std::optional<std::string> expected;
  } cases[] = {
      {"own valid team",
       [&](FakeSecurityBackend& b) {
         b.self().signingInformation = SigningInformation().teamIdentifier("ABCDE12345").build();
       },
       expectedRequirement("velk-app", "ABCDE12345")},
      {"SecCodeCopySelf fails",
       [](FakeSecurityBackend& b) {
         // Each failing case still sets a valid team, so a result of nothing can come only from
         // the failed status.
         b.selfStatus = platform::errSecCSInternalError;
         b.self().signingInformation = SigningInformation().teamIdentifier("ABCDE12345").build();
       },
       std::nullopt},
      {"SecCodeCopyStaticCode fails",
       [](FakeSecurityBackend& b) {
         b.self().copyStaticCodeStatus = platform::errSecCSInternalError;
         b.self().signingInformation = SigningInformation().teamIdentifier("ABCDE12345").build();
       },
       std::nullopt},
      {"SecCodeCopySigningInformation fails",
       [](FakeSecurityBackend& b) {
         b.self().signingInformationStatus = platform::errSecCSSignatureInvalid;
         b.self().signingInformation = SigningInformation().teamIdentifier("ABCDE12345").build();
       },
       std::nullopt},
      {"no signing information", [](FakeSecurityBackend&) {}, std::nullopt},
      {"signing information not a dictionary",
       [](FakeSecurityBackend& b) { b.self().signingInformation = PropertyList::string("ABCDE12345"); },
       std::nullopt},
      {"no team (unsigned or ad-hoc)",
       [](FakeSecurityBackend& b) {
         b.self().signingInformation = SigningInformation().identifier("velk-filter").build();
       },
       std::nullopt},
      {"team not text",
       [&](FakeSecurityBackend& b) { b.self().signingInformation = withTeam(PropertyList::integer(12345)); },
       std::nullopt},
      {"empty team",
       [&](FakeSecurityBackend& b) { b.self().signingInformation = withTeam(PropertyList::string("")); },
       std::nullopt},
      {"team with a quote",
       [&](FakeSecurityBackend& b) {
         // The quote fails isValidTeamIdentifier, so it never reaches the quoted requirement text.
         b.self().signingInformation = withTeam(PropertyList::string("AB\" or anchor apple"));
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    // A new backend for each case keeps the setup of one case from affecting the next.
    FakeSecurityBackend backend;
    c.setUp(backend);
    platform::ScopedSecurityBackend installed(backend);
    EXPECT_EQ(codeSigningRequirement("velk-app"), c.expected) << c.what;
  }
}

TEST(CodeSigningRequirementTest, ReadsTheOwnSignatureOnEveryCall) {
  FakeSecurityBackend backend;
  backend.self().signingInformation = SigningInformation().teamIdentifier("ABCDE12345").build();
  platform::ScopedSecurityBackend installed(backend);
  ASSERT_TRUE(codeSigningRequirement("velk-app").has_value());
  // Counting the backend calls of one build and expecting exactly twice that after a second build
  // shows nothing is cached between calls.
  const int callsOfOne = backend.calls();
  ASSERT_TRUE(codeSigningRequirement("velk-app").has_value());
  EXPECT_EQ(backend.calls(), 2 * callsOfOne);
}

// Runs `program` with kPrintRequirementFor = identifier and returns what it printed.
std::string runPrinter(const std::string& program, const std::string& identifier) {
  int fds[2];
  // Failures come back as text, which then differs from the expected output and fails the test
  // with a readable reason.
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both pipe ends carry O_CLOEXEC and close in the child on exec, but the dup2 copy on standard
  // output stays open.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::string variable = std::string(kPrintRequirementFor) + "=" + identifier;
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};
  // The child's environment holds only this one variable.
  char* envp[] = {variable.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string output;
  char buffer[512];
  ssize_t n = 0;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // When the spawn failed, nothing holds the write end, so the read loop above ends at once and
  // both pipe ends are closed before this return.
  if (spawned != 0) return "spawn failed";
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A crash or a nonzero exit gives a mismatch that carries whatever the copy printed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "printer failed: " + output;
  return output;
}

// A signed copy of this test program reads its own signature with the real backend.
TEST(CodeSigningRequirementTest, SignedProgramReadsItsOwnTeam) {
  const platform::testing::TestPki pki;
  // The running test program's own file, from which every copy below is made.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string team = platform::testing::kTeam;
  const std::string teamSigned = pki.signedCopy(self, "team", {"velk-app", &pki.teamLeaf(), {}, {}});
  const std::string lowerCase =
      pki.signedCopy(self, "lower-case", {"velk-app", &pki.lowerCaseTeamLeaf(), {}, {}});
  // The copy signed with no leaf is the ad-hoc case below.
  const std::string adhoc = pki.signedCopy(self, "adhoc", {"velk-app", nullptr, {}, {}});
  const std::string unsignedCopy = pki.copy(self, "unsigned");

  struct Case {
    const char* what;
    std::string program;
    std::string identifier;
    std::string expected;
  } cases[] = {
      {"own team, the application", teamSigned, "velk-app",
       "requirement:" + expectedRequirement("velk-app", team)},
      {"own team, the extension", teamSigned, "velk-filter",
       "requirement:" + expectedRequirement("velk-filter", team)},
      {"own team, the helper", teamSigned, "velk-inventory",
       "requirement:" + expectedRequirement("velk-inventory", team)},
      {"identifier not allowed", teamSigned, "com.example.other", "nothing"},
      {"trailing blank", teamSigned, "velk-app ", "nothing"},
      {"lower-case team", lowerCase, "velk-app", "nothing"},
      {"ad-hoc", adhoc, "velk-app", "nothing"},
      {"unsigned", unsignedCopy, "velk-app", "nothing"},
  };
  for (const auto& c : cases) {
    // Each case runs in its own process, so the real backend reads that copy's signature, not the
    // test runner's.
    EXPECT_EQ(runPrinter(c.program, c.identifier), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace velk

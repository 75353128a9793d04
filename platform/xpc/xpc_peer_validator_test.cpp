/*
 * Runs a copy of a sleep program as a real peer process, checks CodeSigningPeerValidator against a
 * fake security backend keyed by that peer's audit token bytes and program path, and counts
 * backend calls to tell a cached verdict from a fresh one.
 */
#include "platform/xpc/xpc_peer_validator.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/security/security_backend.h"
#include "platform/security/testing/fake_security_backend.h"
#include "platform/security/testing/test_pki.h"
#include "platform/system/libproc.h"
#include "platform/xpc/testing/peer_process.h"

namespace platform {
namespace {

TEST(CodeSigningPeerValidatorTest, AsksOncePerProcessUntilItsExecutableChanges) {
  const testing::TemporaryDirectory directory;
  const std::string program = directory.path() + "/sleeper";
  // A private copy, so its times can be changed without touching the shared program.
  std::filesystem::copy_file(testing::sleepProgram(), program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  testing::PeerProcess sleeper(program, {"60"});
  const auto token = LibProc::system().auditTokenForPid(sleeper.pid());
  ASSERT_TRUE(token.has_value());
  const auto bytes = auditTokenBytes(*token);

  const std::string requirement = "identifier \"velk-app\"";
  testing::FakeSecurityBackend security;
  auto& guest = security.guest(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), program);
  guest.satisfiedRequirements = {requirement};
  guest.signingInformation = testing::SigningInformation().identifier("velk-app").build();
  ScopedSecurityBackend installed(security);
  CodeSigningPeerValidator validator;

  EXPECT_TRUE(validator.peerSatisfiesRequirement(*token, requirement));
  const int asked = security.calls();
  EXPECT_TRUE(validator.peerSatisfiesRequirement(*token, requirement));
  EXPECT_EQ(security.calls(), asked) << "answered from the cache";
  // The cache key pairs the token with the requirement text, so a new text misses the cache.
  EXPECT_FALSE(validator.peerSatisfiesRequirement(*token, "identifier \"other\""));
  EXPECT_GT(security.calls(), asked) << "another requirement is asked for";

  // The file is rewritten (here: its times change): the next check asks again and sees the change.
  guest.validity = errSecCSSignatureFailed;
  // New times give the file a new identity, so the cached success no longer applies and the now
  // failing validity is asked for.
  const timespec times[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, program.c_str(), times, 0), 0);
  EXPECT_FALSE(validator.peerSatisfiesRequirement(*token, requirement));

  sleeper.kill();
  sleeper.wait();
  guest.validity = errSecSuccess;
  // With the process gone its status cannot be read, so the validator refuses before any backend
  // is asked.
  EXPECT_FALSE(validator.peerSatisfiesRequirement(*token, requirement)) << "the process has gone";
}

}  // namespace
}  // namespace platform

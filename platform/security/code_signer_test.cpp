/*
 * Tests signFile and loadSigningIdentity against a test PKI. Each test copies a sample program
 * into the PKI's directory, then signs it, refuses to sign it or damages it. It reads the file
 * back through a LinuxSecurityBackend built on the same PKI's trust anchors. Checks call that
 * backend object directly, not the installed one, so they do not depend on what is installed
 * process-wide.
 */
#include "platform/security/code_signer.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/foundation/unique_fd.h"
#include "platform/security/embedded_signature.h"
#include "platform/security/linux_security_backend.h"
#include "platform/security/testing/test_pki.h"

namespace platform {
namespace {

class CodeSignerTest : public ::testing::Test {
 protected:
  // Asks with kSecCSSigningInformation so that the team identifier is reported along with the
  // identifier. A failed lookup is recorded as a test failure and yields nothing.
  std::optional<PropertyList> signingInformation(const std::string& path) {
    SecStaticCodeRef code;
    EXPECT_EQ(backend_.SecStaticCodeCreateWithPath(path, 0, code), errSecSuccess);
    std::optional<PropertyList> info;
    EXPECT_EQ(backend_.SecCodeCopySigningInformation(code, kSecCSSigningInformation, info),
              errSecSuccess);
    return info;
  }
  // Returns the status instead of expecting success, so callers can also check for
  // errSecCSUnsigned or errSecCSSignatureInvalid.
  OSStatus validity(const std::string& path) {
    SecStaticCodeRef code;
    EXPECT_EQ(backend_.SecStaticCodeCreateWithPath(path, 0, code), errSecSuccess);
    return backend_.SecStaticCodeCheckValidity(code, 0, nullptr);
  }

  testing::TestPki pki_;
  // Declared after pki_, so by member initialization order the anchors already exist when the
  // backend is built.
  LinuxSecurityBackend backend_{pki_.anchors()};
};

TEST_F(CodeSignerTest, SigningAgainReplacesTheSignature) {
  const std::string path = pki_.copy(testing::sleepProgram(), "program");
  const auto programSize = std::filesystem::file_size(path);
  // Alternates team, other-team and ad-hoc signatures, so each signing must remove a trailer of a
  // different shape before writing its own.
  ASSERT_TRUE(signFile(path, {"first", &pki_.teamLeaf(), {}, {}}).ok);
  ASSERT_TRUE(signFile(path, {"second", &pki_.otherTeamLeaf(), {}, {}}).ok);
  ASSERT_TRUE(signFile(path, {"third", nullptr, {}, {}}).ok);
  ASSERT_TRUE(signFile(path, {"first", &pki_.teamLeaf(), {}, {}}).ok);

  EXPECT_EQ(validity(path), errSecSuccess);
  {  // The old signatures did not pile up as program bytes.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // programSizeOf measures up to the current trailer. An old trailer left in place would count
    // as program bytes and exceed the unsigned size.
    EXPECT_EQ(programSizeOf(file.get()), programSize);
  }
  const auto info = signingInformation(path);
  // The last signing wins: identifier and team come from the fourth call.
  EXPECT_EQ(*info->objectForKey(kSecCodeInfoIdentifier)->stringValue(), "first");
  EXPECT_EQ(*info->objectForKey(kSecCodeInfoTeamIdentifier)->stringValue(), testing::kTeam);
}

TEST_F(CodeSignerTest, RefusesWhatItCannotSealAndLeavesTheFileAlone) {
  const std::string path = pki_.copy(testing::sleepProgram(), "program");
  const auto before = std::filesystem::file_size(path);
  // Each case breaks one rule. They are an empty identifier, an embedded NUL, 1025 bytes (one past
  // kMaxIdentifierSize), and string entitlements where a dictionary is required. The NUL case is
  // built with an explicit length because a literal would stop at the NUL.
  const struct {
    const char* what;
    SigningOptions options;
  } cases[] = {
      {"empty identifier", {"", &pki_.teamLeaf(), {}, {}}},
      {"identifier with NUL", {std::string("a\0b", 3), nullptr, {}, {}}},
      {"identifier too long", {std::string(1025, 'a'), nullptr, {}, {}}},
      {"entitlements not a dictionary", {"velk-app", nullptr, PropertyList::string("x"), {}}},
  };
  for (const auto& c : cases) {
    const SignResult result = signFile(path, c.options);
    EXPECT_FALSE(result.ok) << c.what;
    EXPECT_FALSE(result.error.empty()) << c.what;
  }
  // An unchanged size and a status that is still unsigned show that no refused call wrote
  // anything, not even in part.
  EXPECT_EQ(std::filesystem::file_size(path), before);
  EXPECT_EQ(validity(path), errSecCSUnsigned);
  // A path that does not exist is refused as well.
  EXPECT_FALSE(signFile(pki_.directory() + "/missing", {"velk-app", nullptr, {}, {}}).ok);
}

TEST_F(CodeSignerTest, RefusesToSealAFileWhoseOldSignatureIsDamaged) {
  const std::string path = pki_.signedCopy(testing::sleepProgram(), "program",
                                           {"velk-app", &pki_.teamLeaf(), {}, {}});
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    // Both 32-bit lengths become 0xFFFFFFFF, above the 1 MiB bounds, so the footer now parses as
    // invalid rather than as absent.
    file.seekp(-8, std::ios::end);  // the footer's lengths
    file.write("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8);
  }
  // Without trustworthy lengths, where the program ends is unknown, so signing must fail. The
  // validity check afterwards shows the damaged file was left as it was.
  EXPECT_FALSE(signFile(path, {"velk-app", &pki_.teamLeaf(), {}, {}}).ok);
  EXPECT_EQ(validity(path), errSecCSSignatureInvalid);
}

TEST(SigningIdentityTest, LoadsOnlyACertificateWithItsOwnKey) {
  const testing::TestPki pki;
  const auto [teamCert, teamKey] = pki.writeIdentity(pki.teamLeaf(), "team");
  const auto [otherCert, otherKey] = pki.writeIdentity(pki.otherTeamLeaf(), "other");
  const std::string garbage = pki.directory() + "/garbage.pem";
  // A PEM block whose body is not base64, used both as a bad certificate and as a bad key.
  std::ofstream(garbage) << "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";

  const auto loaded = loadSigningIdentity(teamCert, teamKey);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(subjectOrganizationalUnit(loaded->certificate.get()), testing::kTeam);
  // A well-formed certificate paired with another identity's key is refused.
  EXPECT_FALSE(loadSigningIdentity(teamCert, otherKey).has_value());
  EXPECT_FALSE(loadSigningIdentity(garbage, teamKey).has_value());
  EXPECT_FALSE(loadSigningIdentity(teamCert, garbage).has_value());
  EXPECT_FALSE(loadSigningIdentity(pki.directory() + "/missing", teamKey).has_value());
}

}  // namespace
}  // namespace platform

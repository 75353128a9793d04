/*
 * Tests the inspector against a fake code-signing backend, installed for each fixture, and a file
 * layer that does real stat calls but can script getxattr answers and count them. Programs are
 * real files in a temporary directory, and each case uses a fresh file so no cache answers for
 * another. The cases cover the validity-to-status mapping, which signing information fields are
 * read, quarantine outcomes, cache hits and invalidation, and the whole-cache clear at the size
 * limit. Two more tests use the Linux backend over copies of a program signed with a test PKI.
 */
#include "inventory/executable_inspector.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/foundation/testing/temporary_directory.h"
#include "platform/security/linux_security_backend.h"
#include "platform/security/security_backend.h"
#include "platform/security/testing/fake_security_backend.h"
#include "platform/security/testing/test_pki.h"

namespace velk::inventory {
namespace {

using platform::PropertyList;
using platform::testing::FakeSecurityBackend;
using platform::testing::SigningInformation;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Real stat; getxattr answers from a table per path (default: the real call). Counts the
// getxattr calls, which happen once per facts computation.
class ScriptedFiles : public platform::PosixFiles {
 public:
  // Every path gets the same identity here, with all fields zero except inode and mode. That lets
  // a cache fill with paths that do not exist.
  platform::SysResult<platform::FileStat> stat(const std::string& path) const override {
    if (statEverything) {
      platform::FileStat fake;
      fake.st_ino = 42;
      fake.st_mode = S_IFREG | 0755;
      return platform::SysResult<platform::FileStat>::success(fake);
    }
    return PosixFiles::stat(path);
  }
  platform::SysResult<std::size_t> getxattr(const std::string& path, const std::string& name,
                                            void* value, std::size_t size, std::uint32_t position,
                                            int options) const override {
    // The count is taken before any scripted answer, so it counts every facts computation that
    // reaches the quarantine step. It is mutable because getxattr is const.
    ++xattrCalls[path];
    if (const auto it = xattrErrors.find(path); it != xattrErrors.end()) {
      // A scripted 0 means success with an arbitrary size, read as "attribute present"; any other
      // value is returned as the errno.
      if (it->second == 0) return platform::SysResult<std::size_t>::success(24);
      return platform::SysResult<std::size_t>::failure(it->second);
    }
    return PosixFiles::getxattr(path, name, value, size, position, options);
  }

  bool statEverything = false;            // every path exists, with one fixed identity
  std::map<std::string, int> xattrErrors;  // 0: the attribute exists
  mutable std::map<std::string, int> xattrCalls;
};

// An ASSERT here returns only from this helper, but the failure is still recorded for the test.
void writeProgram(const std::string& path, const std::string& content, mode_t mode = 0755) {
  std::ofstream(path, std::ios::binary) << content;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

void setModificationTime(const std::string& path, time_t seconds) {
  // Both access and modification times are set to a fixed second, so a later call with another
  // second surely changes the identity even within one wall-clock second.
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class ExecutableInspectorTest : public ::testing::Test {
 protected:
  // Every file gets the same bytes, so files differ in identity only by inode and times.
  std::string makeFile(const std::string& name, mode_t mode = 0755) {
    const std::string path = dir_.file(name);
    writeProgram(path, "program bytes", mode);
    return path;
  }

  platform::testing::TemporaryDirectory dir_;
  FakeSecurityBackend security_;
  // This is declared after security_, so the fake exists when it is installed and is removed
  // before the fake is destroyed. inspector_ likewise comes after files_.
  platform::ScopedSecurityBackend install_{security_};
  ScriptedFiles files_;
  ExecutableInspector inspector_{files_};
};

TEST_F(ExecutableInspectorTest, RelativeOrMissingPathGivesThePathAloneAndIsNotCached) {
  // The first path is relative and rejected before stat; the second fails stat because the file
  // was never written.
  for (const std::string& path : {std::string("bin/tool"), dir_.file("missing")}) {
    SCOPED_TRACE(path);
    const v1::ExecutableFacts facts = inspector_.facts(path);
    EXPECT_EQ(facts.path(), path);
    EXPECT_FALSE(facts.has_signature());
    EXPECT_FALSE(facts.has_quarantined());
    EXPECT_FALSE(facts.has_set_user_id());
  }
  EXPECT_EQ(inspector_.factsCacheSize(), 0u);
  // No backend call proves neither path reached readCodeSignature.
  EXPECT_EQ(security_.calls(), 0);
}

TEST_F(ExecutableInspectorTest, UnsignedFileHasStatusOnly) {
  const std::string path = makeFile("tool");
  security_.file(path).validity = platform::errSecCSUnsigned;
  // This information is offered but must be ignored, since an unsigned result returns early. The
  // serialized comparison shows no other field was set.
  security_.file(path).signingInformation = SigningInformation().identifier("ignored").build();

  const v1::ExecutableFacts facts = inspector_.facts(path);
  ASSERT_TRUE(facts.has_signature());
  v1::CodeSignature expected;
  expected.set_status(v1::SIGNING_STATUS_UNSIGNED);
  EXPECT_EQ(facts.signature().SerializeAsString(), expected.SerializeAsString());
  EXPECT_FALSE(facts.set_user_id());
  // Presence matters: stat succeeded and the real getxattr on a fresh file reports no attribute,
  // so both fields are set to false.
  EXPECT_TRUE(facts.has_set_user_id());
  EXPECT_FALSE(facts.quarantined());
  EXPECT_TRUE(facts.has_quarantined());
}

TEST_F(ExecutableInspectorTest, ValidityResultDecidesTheStatus) {
  struct Case {
    platform::OSStatus validity;
    std::optional<v1::SigningStatus> status;  // nothing: no signature at all
  };
  const Case cases[] = {
      {platform::errSecSuccess, v1::SIGNING_STATUS_TRUSTED},
      {platform::errSecCSSignatureFailed, v1::SIGNING_STATUS_INVALID},  // altered after signing
      {platform::errSecCSSignatureInvalid, v1::SIGNING_STATUS_INVALID},
      {platform::errSecCSReqFailed, v1::SIGNING_STATUS_INVALID},
      {platform::errSecCSBadNestedCode, v1::SIGNING_STATUS_INVALID},
      {platform::errSecCSBadMainExecutable, v1::SIGNING_STATUS_INVALID},
      {platform::errSecCSInternalError, std::nullopt},  // says nothing of the signature
      {platform::errSecCSStaticCodeNotFound, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.validity);
    // A distinct file per case keeps the caches from answering with an earlier case's result.
    const std::string path = makeFile("tool" + std::to_string(n++));
    security_.file(path).validity = c.validity;
    security_.file(path).signingInformation =
        SigningInformation().identifier("com.example.tool").teamIdentifier("ABCDE12345").build();

    const v1::ExecutableFacts facts = inspector_.facts(path);
    // ASSERT ends the whole test at the first case whose presence is wrong.
    ASSERT_EQ(facts.has_signature(), c.status.has_value());
    if (!c.status) continue;
    EXPECT_EQ(facts.signature().status(), *c.status);
    // Broken signatures still report what they record.
    EXPECT_EQ(facts.signature().signing_identifier(), "com.example.tool");
    EXPECT_EQ(facts.signature().team_identifier(), "ABCDE12345");
  }
}

TEST_F(ExecutableInspectorTest, NoCodeObjectLeavesSignatureUnsetButOtherFactsSet) {
  // Mode 04755 sets the set-user-ID bit, which must still be reported without a code object.
  const std::string path = makeFile("tool", 04755);  // unknown to the fake: no code object
  const v1::ExecutableFacts facts = inspector_.facts(path);
  EXPECT_FALSE(facts.has_signature());
  EXPECT_TRUE(facts.set_user_id());
  EXPECT_TRUE(facts.has_quarantined());
}

TEST_F(ExecutableInspectorTest, SigningInformationFieldsAndPlatformBinary) {
  struct Case {
    const char* what;
    platform::OSStatus validity;
    std::optional<PropertyList> information;  // nothing: the call fails
    bool anchorApple;                         // the code satisfies "anchor apple"
    bool platformBinary;
  };
  // A non-zero identifier alone makes a platform binary, even on a broken signature.
  const PropertyList withPlatformId = SigningInformation().platformIdentifier(15).build();
  const PropertyList plain = SigningInformation().identifier("x").build();
  // Each key has the wrong type: an integer identifier, a boolean team, a string platform
  // identifier and an array of entitlements. None of them may be read.
  const PropertyList wrongTypes = PropertyList::dictionary(
      {{std::string(platform::kSecCodeInfoIdentifier), PropertyList::integer(3)},
       {std::string(platform::kSecCodeInfoTeamIdentifier), PropertyList::boolean(true)},
       {std::string(platform::kSecCodeInfoPlatformIdentifier), PropertyList::string("1")},
       {std::string(platform::kSecCodeInfoEntitlementsDict), PropertyList::array({})}});
  const Case cases[] = {
      {"platform identifier", platform::errSecSuccess, withPlatformId, false, true},
      {"platform identifier on a broken signature", platform::errSecCSSignatureFailed,
       withPlatformId, false, true},
      {"platform identifier as a real", platform::errSecSuccess,
       PropertyList::dictionary({{std::string(platform::kSecCodeInfoPlatformIdentifier),
                                  PropertyList::real(2.0)}}),
       false, true},
      {"platform identifier 0", platform::errSecSuccess,
       SigningInformation().platformIdentifier(0).build(), false, false},
      {"anchored at the platform root", platform::errSecSuccess, plain, true, true},
      {"not anchored", platform::errSecSuccess, plain, false, false},
      // The anchor test is made only for intact signatures.
      {"anchored but broken", platform::errSecCSSignatureFailed, plain, true, false},
      {"values of other types", platform::errSecSuccess, wrongTypes, false, false},
      {"information not a dictionary", platform::errSecSuccess, PropertyList::array({}), true,
       false},
      {"information unreadable", platform::errSecSuccess, std::nullopt, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = makeFile("tool" + std::to_string(n++));
    FakeSecurityBackend::Code& code = security_.file(path);
    code.validity = c.validity;
    code.signingInformation = c.information;
    // With no information, the fake reports an error from the signing-information call, so the
    // signature keeps its status alone.
    if (!c.information) code.signingInformationStatus = platform::errSecCSInternalError;
    // The fake treats listed requirement texts as satisfied by this code.
    if (c.anchorApple) code.satisfiedRequirements = {"anchor apple"};

    const v1::ExecutableFacts facts = inspector_.facts(path);
    ASSERT_TRUE(facts.has_signature());
    EXPECT_EQ(facts.signature().is_platform_binary(), c.platformBinary);
    // Only `plain` carries an identifier. No case carries a team or entitlements, so those checks
    // hold for every case.
    EXPECT_EQ(facts.signature().has_signing_identifier(),
              c.information && *c.information == plain);
    EXPECT_FALSE(facts.signature().has_team_identifier());
    EXPECT_THAT(facts.signature().entitlement_keys(), IsEmpty());
  }
}

TEST_F(ExecutableInspectorTest, EntitlementKeysAreSortedWithoutValues) {
  const std::string path = makeFile("tool");
  // Keys are given out of order with values of several types. Upper-case letters come before
  // lower-case ones in byte order, so "Zeta" leads.
  security_.file(path).signingInformation =
      SigningInformation()
          .entitlements(PropertyList::dictionary(
              {{"com.apple.security.network.server", PropertyList::boolean(true)},
               {"com.apple.developer.team-identifier", PropertyList::string("ABCDE12345")},
               {"Zeta", PropertyList::array({PropertyList::string("a")})}}))
          .build();
  EXPECT_THAT(inspector_.facts(path).signature().entitlement_keys(),
              ElementsAre("Zeta", "com.apple.developer.team-identifier",
                          "com.apple.security.network.server"));

  // An empty entitlements dictionary gives no keys and must not disturb the rest of the signature.
  const std::string empty = makeFile("empty");
  security_.file(empty).signingInformation =
      SigningInformation().entitlements(PropertyList::dictionary({})).build();
  EXPECT_THAT(inspector_.facts(empty).signature().entitlement_keys(), IsEmpty());
}

TEST_F(ExecutableInspectorTest, QuarantineAttributeOutcomes) {
  struct Case {
    int xattrError;  // 0: present
    std::optional<bool> quarantined;
  };
  // Errors other than ENOATTR leave the quarantine flag unset instead of false.
  const Case cases[] = {{0, true}, {ENOATTR, false}, {EACCES, std::nullopt}, {ENOTSUP, std::nullopt}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xattrError);
    const std::string path = makeFile("tool" + std::to_string(n++));
    files_.xattrErrors[path] = c.xattrError;
    const v1::ExecutableFacts facts = inspector_.facts(path);
    EXPECT_EQ(facts.has_quarantined(), c.quarantined.has_value());
    if (c.quarantined) {
      EXPECT_EQ(facts.quarantined(), *c.quarantined);
    }
  }
}

TEST_F(ExecutableInspectorTest, UnchangedFileIsReadOnceAndRereadAfterItChanges) {
  const std::string path = makeFile("tool");
  security_.file(path).signingInformation = SigningInformation().identifier("one").build();
  // Pinning the time makes the touch below a certain change of identity.
  setModificationTime(path, 1'000'000);

  const v1::ExecutableFacts first = inspector_.facts(path);
  const int callsAfterFirst = security_.calls();
  const v1::ExecutableFacts second = inspector_.facts(path);
  // No new backend call and a single getxattr show the second result came from the facts cache.
  EXPECT_EQ(security_.calls(), callsAfterFirst);
  EXPECT_EQ(files_.xattrCalls[path], 1);
  EXPECT_EQ(first.SerializeAsString(), second.SerializeAsString());

  // Touched: the modification time alone changes.
  security_.file(path).signingInformation = SigningInformation().identifier("two").build();
  setModificationTime(path, 1'000'001);
  // The changed identity invalidates both caches, so the new identifier is read and quarantine is
  // checked again.
  EXPECT_EQ(inspector_.facts(path).signature().signing_identifier(), "two");
  EXPECT_EQ(files_.xattrCalls[path], 2);

  // New permissions change the status-change time: the set-user-ID bit is seen at once.
  ASSERT_EQ(::chmod(path.c_str(), 04755), 0);
  EXPECT_TRUE(inspector_.facts(path).set_user_id());
}

TEST_F(ExecutableInspectorTest, NoSignatureOutcomeIsCachedUntilTheFileChanges) {
  const std::string path = makeFile("tool");
  // This status is not in the validity table, so no signature is the outcome that gets cached.
  security_.file(path).validity = platform::errSecCSInternalError;
  setModificationTime(path, 1'000'000);

  EXPECT_FALSE(inspector_.cachedSignature(path).has_value());
  const int calls = security_.calls();
  EXPECT_FALSE(inspector_.cachedSignature(path).has_value());
  EXPECT_EQ(security_.calls(), calls);

  security_.file(path).validity = platform::errSecSuccess;
  // The new time changes the identity, so the second answer is read again and now yields a
  // signature.
  setModificationTime(path, 1'000'002);
  ASSERT_TRUE(inspector_.cachedSignature(path).has_value());
  EXPECT_GT(security_.calls(), calls);
}

TEST_F(ExecutableInspectorTest, FullFactsCacheIsEmptiedBeforeANewEntry) {
  files_.statEverything = true;
  // Each call stores one facts entry and one signature entry. The fake knows none of these paths,
  // so each signature entry holds no signature.
  for (std::size_t i = 0; i < ExecutableInspector::kMaxCacheEntries; ++i) {
    inspector_.facts("/bin/p" + std::to_string(i));
  }
  ASSERT_EQ(inspector_.factsCacheSize(), ExecutableInspector::kMaxCacheEntries);
  // A hit at full size stores nothing, so it does not clear the cache.
  inspector_.facts("/bin/p0");  // a hit, stores nothing
  EXPECT_EQ(files_.xattrCalls["/bin/p0"], 1);

  // This miss finds both caches full, so each is cleared before its one new entry.
  inspector_.facts("/bin/new");
  EXPECT_EQ(inspector_.factsCacheSize(), 1u);
  EXPECT_EQ(inspector_.signatureCacheSize(), 1u);
  inspector_.facts("/bin/p0");
  // `/bin/p0` was dropped by the clear, so its facts are computed again.
  EXPECT_EQ(files_.xattrCalls["/bin/p0"], 2);
}

// The real code-signing backend over files signed with the test PKI.
TEST(ExecutableInspectorSignedFilesTest, ReadsSignaturesOfRealFiles) {
  const platform::testing::TestPki pki;
  // The backend trusts only the test PKI's anchors, so trust and platform status follow from which
  // leaf signed each copy.
  platform::LinuxSecurityBackend backend(pki.anchors());
  const platform::ScopedSecurityBackend install(backend);
  const std::string program = platform::testing::sleepProgram();

  platform::SigningOptions teamOptions;
  teamOptions.identifier = "com.example.agent";
  teamOptions.identity = &pki.teamLeaf();
  teamOptions.entitlements =
      PropertyList::dictionary({{"b.key", PropertyList::boolean(true)},
                                {"a.key", PropertyList::boolean(false)}});
  // Entitlements are given as b then a; only the keys come back, sorted.
  const std::string team = pki.signedCopy(program, "team", teamOptions);

  platform::SigningOptions platformOptions;
  platformOptions.identifier = "com.apple.sleep";
  platformOptions.identity = &pki.platformLeaf();
  const std::string vendor = pki.signedCopy(program, "vendor", platformOptions);

  const std::string altered = pki.signedCopy(program, "altered", teamOptions);
  {
    // Overwriting one byte after signing changes the signed content. The status must be invalid
    // while the identifier and team are still reported.
    std::fstream file(altered, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(100);
    file.put('\x5a');
  }
  // This is an unsigned copy of the same program, expected to report unsigned with no identifier.
  const std::string plain = pki.copy(program, "plain");

  // The default constructor uses the system file layer, so these are real stat and getxattr calls.
  ExecutableInspector inspector;
  const v1::ExecutableFacts teamFacts = inspector.facts(team);
  ASSERT_TRUE(teamFacts.has_signature());
  EXPECT_EQ(teamFacts.signature().status(), v1::SIGNING_STATUS_TRUSTED);
  EXPECT_EQ(teamFacts.signature().signing_identifier(), "com.example.agent");
  EXPECT_EQ(teamFacts.signature().team_identifier(), platform::testing::kTeam);
  EXPECT_FALSE(teamFacts.signature().is_platform_binary());
  EXPECT_THAT(teamFacts.signature().entitlement_keys(), ElementsAre("a.key", "b.key"));

  const v1::ExecutableFacts vendorFacts = inspector.facts(vendor);
  EXPECT_EQ(vendorFacts.signature().status(), v1::SIGNING_STATUS_TRUSTED);
  EXPECT_TRUE(vendorFacts.signature().is_platform_binary());

  const v1::ExecutableFacts alteredFacts = inspector.facts(altered);
  EXPECT_EQ(alteredFacts.signature().status(), v1::SIGNING_STATUS_INVALID);
  EXPECT_EQ(alteredFacts.signature().signing_identifier(), "com.example.agent");
  EXPECT_EQ(alteredFacts.signature().team_identifier(), platform::testing::kTeam);

  const v1::ExecutableFacts plainFacts = inspector.facts(plain);
  EXPECT_EQ(plainFacts.signature().status(), v1::SIGNING_STATUS_UNSIGNED);
  EXPECT_FALSE(plainFacts.signature().has_signing_identifier());
}

TEST(ExecutableInspectorSignedFilesTest, AnIdentifierThatIsNotUnicodeStillMakesFactsThatDecode) {
  const platform::testing::TestPki pki;
  platform::LinuxSecurityBackend backend(pki.anchors());
  const platform::ScopedSecurityBackend install(backend);
  platform::SigningOptions options;
  // The identifier holds a byte that is not valid UTF-8. The facts must still serialize and parse
  // back, with that byte replaced.
  options.identifier = "com.bad\xFF";
  options.identity = &pki.teamLeaf();
  const std::string file = pki.signedCopy(platform::testing::sleepProgram(), "odd", options);

  ExecutableInspector inspector;
  v1::ExecutableFacts decoded;
  ASSERT_TRUE(decoded.ParseFromString(inspector.facts(file).SerializeAsString()));
  EXPECT_EQ(decoded.signature().signing_identifier(), "com.bad\uFFFD");
  EXPECT_EQ(decoded.signature().team_identifier(), platform::testing::kTeam);
}

}  // namespace
}  // namespace velk::inventory

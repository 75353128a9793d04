/*
 * Tests LinuxSecurityBackend against signed copies of a test program made by TestPki. It covers
 * the validity of intact, altered, unsigned, ad-hoc and differently signed files, the statuses of
 * damaged footers and directories, requirement clauses and anchors, and the information given
 * under each flag. It also covers bundle and relative paths, special files, running code and
 * guests found by audit token, and the cache, seen through the backend's count of program hashes.
 * The fixtures are built once for the suite, while each test has its own backend and so its own
 * cache.
 */
#include "platform/security/linux_security_backend.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <thread>
#include <fstream>
#include <iterator>

#include "platform/security/embedded_signature.h"
#include "platform/security/testing/test_pki.h"
#include "platform/system/audit_token.h"
#include "platform/system/libproc.h"
#include "platform/system/testing/audit_token_builder.h"

// The parent's environment, passed on to spawned children.
extern char** environ;

namespace platform {
namespace {

using testing::TestPki;

// A file must meet all three clauses: the anchor clause, the identifier velk-app, and the test
// team as the leaf's organizational unit.
const std::string kFullRequirement = std::string("anchor apple generic and identifier \"velk-app\" "
                                                 "and certificate leaf[subject.OU] = \"") +
                                     testing::kTeam + "\"";

std::vector<std::uint8_t> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file; a missing file gives an empty vector.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  // Truncates first, so a shorter write leaves no old bytes behind.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Two entries whose keys are out of order; the information test compares them as a dictionary
// after the round trip through the signature.
PropertyList entitlements() {
  return PropertyList::dictionary({{"com.example.b", PropertyList::boolean(true)},
                                   {"com.example.a", PropertyList::string("x")}});
}

// Signed fixture programs shared by the tests of this file.
struct Fixtures {
  // The test PKI: every fixture file is made in its directory, and its anchors configure each
  // backend.
  TestPki pki;
  // Paths of the fixtures, each a copy of one program that differs only in how, or whether, it is
  // signed.
  std::string valid, altered, unsignedFile, adhoc, otherTeam, otherIdentifier, platformBinary,
      untrusted;

  Fixtures() {
    const std::string program = testing::sleepProgram();
    // The only fixture with entitlements, which SigningInformationByFlags expects back.
    valid = pki.signedCopy(program, "valid",
                           {"velk-app", &pki.teamLeaf(), entitlements(), std::nullopt});
    altered = pki.signedCopy(program, "altered", {"velk-app", &pki.teamLeaf(), {}, {}});
    auto bytes = readBytes(altered);
    bytes[100] ^= 0x01;  // inside the program bytes
    // The flipped byte is written after signing, so the sealed hash no longer matches.
    writeBytes(altered, bytes);
    unsignedFile = pki.copy(program, "unsigned");
    // A null leaf gives an ad-hoc signature with no CMS.
    adhoc = pki.signedCopy(program, "adhoc", {"velk-app", nullptr, {}, {}});
    otherTeam = pki.signedCopy(program, "other-team", {"velk-app", &pki.otherTeamLeaf(), {}, {}});
    otherIdentifier =
        pki.signedCopy(program, "other-identifier", {"velk-other", &pki.teamLeaf(), {}, {}});
    // Signed under the platform leaf with platform identifier 13, which the information test
    // expects to read back.
    platformBinary =
        pki.signedCopy(program, "platform", {"com.apple.ls", &pki.platformLeaf(), {}, 13});
    // A leaf under no root the backend is given: its signature holds together, but no anchor
    // clause can be met.
    untrusted = pki.signedCopy(program, "untrusted", {"velk-app", &pki.untrustedLeaf(), {}, {}});
  }
};

class LinuxSecurityBackendTest : public ::testing::Test {
 protected:
  // Signing the fixtures is done once for all tests of the suite.
  static void SetUpTestSuite() { fixtures_ = std::make_unique<Fixtures>(); }
  static void TearDownTestSuite() { fixtures_.reset(); }

  const Fixtures& f() const { return *fixtures_; }

  OSStatus staticValidity(const std::string& path, const std::optional<std::string>& requirement,
                          SecCSFlags flags = kSecCSDoNotValidateResources) {
    SecStaticCodeRef code;
    const OSStatus created = backend_.SecStaticCodeCreateWithPath(path, kSecCSDefaultFlags, code);
    // A failed creation, for example for a missing path, is returned as the result of the check.
    if (created != errSecSuccess) return created;
    SecRequirementRef compiled;
    // With no requirement text, compiled stays null and validity is checked without one.
    if (requirement) {
      EXPECT_EQ(backend_.SecRequirementCreateWithString(*requirement, 0, compiled), errSecSuccess);
    }
    // The default kSecCSDoNotValidateResources leaves the program hash in; only
    // kSecCSDoNotValidateExecutable takes it out.
    return backend_.SecStaticCodeCheckValidity(code, flags, compiled);
  }

  std::optional<PropertyList> information(const std::string& path, SecCSFlags flags) {
    SecStaticCodeRef code;
    EXPECT_EQ(backend_.SecStaticCodeCreateWithPath(path, 0, code), errSecSuccess);
    std::optional<PropertyList> info;
    EXPECT_EQ(backend_.SecCodeCopySigningInformation(code, flags, info), errSecSuccess);
    return info;
  }

  // The signing information of running code, read through its static code.
  std::optional<PropertyList> runningInformation(const SecCodeRef& code) {
    SecStaticCodeRef onDisk;
    // Goes through the running code's own descriptor, not its path.
    EXPECT_EQ(backend_.SecCodeCopyStaticCode(code, 0, onDisk), errSecSuccess);
    std::optional<PropertyList> info;
    EXPECT_EQ(backend_.SecCodeCopySigningInformation(onDisk, kSecCSSigningInformation, info),
              errSecSuccess);
    return info;
  }

  static inline std::unique_ptr<Fixtures> fixtures_;
  // A new backend for each test object, so no test sees facts another test cached; it relies on
  // SetUpTestSuite having set fixtures_ first.
  LinuxSecurityBackend backend_{fixtures_->pki.anchors()};
};

TEST_F(LinuxSecurityBackendTest, ValidityOfSignedFixtures) {
  struct Case {
    const char* what;
    std::string path;
    OSStatus expected;
  } cases[] = {
      {"signed by a team", f().valid, errSecSuccess},
      {"program bytes changed after signing", f().altered, errSecCSSignatureFailed},
      {"no signature", f().unsignedFile, errSecCSUnsigned},
      {"ad-hoc signature", f().adhoc, errSecSuccess},
      {"another team", f().otherTeam, errSecSuccess},
      // Validity judges integrity; trust is a requirement's question.
      {"certificate under no configured root", f().untrusted, errSecSuccess},
      {"missing file", f().pki.directory() + "/missing", errSecCSStaticCodeNotFound},
  };
  // No requirement is given, so only integrity decides each case.
  for (const auto& c : cases) {
    EXPECT_EQ(staticValidity(c.path, std::nullopt), c.expected) << c.what;
  }
}

TEST_F(LinuxSecurityBackendTest, DamagedSignaturesGiveDefinedStatuses) {
  const auto original = readBytes(f().valid);
  const std::size_t size = original.size();
  // Writes a footer with the given lengths over the last footer-sized bytes of the valid file and
  // leaves everything else as it was signed.
  const auto patchFooter = [&](std::uint32_t directorySize, std::uint32_t cmsSize) {
    auto bytes = original;
    const auto footer = encodeSignatureFooter(directorySize, cmsSize);
    std::copy(footer.begin(), footer.end(), bytes.end() - kSignatureFooterSize);
    return bytes;
  };
  // Where the parts of the valid fixture lie.
  const auto layout =
      parseSignatureFooter(std::span(original).last(kSignatureFooterSize), size).layout;
  // The code directory begins right after the program bytes, and the CMS right after the
  // directory.
  const std::size_t directoryAt = layout.programSize;
  const std::size_t cmsAt = directoryAt + layout.codeDirectorySize;

  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    OSStatus expected;
  };
  std::vector<Case> cases;
  // A length beyond its cap is refused before anything is read.
  cases.push_back({"huge code directory length", patchFooter(0xFFFFFFFF, layout.cmsSize),
                   errSecCSSignatureInvalid});
  cases.push_back({"huge CMS length", patchFooter(layout.codeDirectorySize, 0xFFFFFFF0),
                   errSecCSSignatureInvalid});
  // Both lengths at their caps together exceed the file, leaving no room for the program.
  cases.push_back({"lengths past the start of the file",
                   patchFooter(kMaxCodeDirectorySize, kMaxCmsSignatureSize),
                   errSecCSSignatureInvalid});
  // Eight bytes are too few for the directory's fixed fields, so it cannot decode.
  cases.push_back({"code directory shorter than its fixed part", patchFooter(8, layout.cmsSize),
                   errSecCSSignatureInvalid});
  {
    auto bytes = original;
    bytes.resize(size - 5);
    // With five bytes gone, the file no longer ends in a footer, so it counts as unsigned rather
    // than damaged.
    cases.push_back({"footer cut off", bytes, errSecCSUnsigned});
  }
  // Four bytes, fewer than any footer.
  cases.push_back({"file shorter than a footer", {'V', 'E', 'L', 'K'}, errSecCSUnsigned});
  {
    auto bytes = original;
    // Flipping every bit of the directory's first byte breaks its magic.
    bytes[directoryAt] ^= 0xFF;
    cases.push_back({"code directory magic garbled", bytes, errSecCSSignatureInvalid});
  }
  {
    auto bytes = original;
    bytes[cmsAt - 1] ^= 0x01;  // last byte of the directory: the entitlements
    // The directory still decodes, but the CMS was made over its old bytes and no longer verifies.
    cases.push_back({"sealed code directory changed", bytes, errSecCSSignatureFailed});
  }
  {
    auto bytes = original;
    // Fills the whole CMS with one repeated byte, which cannot parse.
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(cmsAt),
              bytes.end() - kSignatureFooterSize, 0x41);
    cases.push_back({"CMS that does not parse", bytes, errSecCSSignatureInvalid});
  }
  {
    // Shifting the directory into the program bytes breaks the code limit it records.
    auto bytes = original;
    bytes.insert(bytes.begin(), 0x00);
    cases.push_back({"code limit differs from the program size", bytes, errSecCSSignatureInvalid});
  }

  // One path serves every case; each rewrite changes the file's identity, so no case is answered
  // from what the one before left in the cache.
  const std::string path = f().pki.directory() + "/damaged";
  for (const auto& c : cases) {
    writeBytes(path, c.bytes);
    EXPECT_EQ(staticValidity(path, std::nullopt), c.expected) << c.what;
  }
}

TEST_F(LinuxSecurityBackendTest, RequirementClauses) {
  // The team clause alone, without the anchor or identifier clauses.
  const std::string team = std::string("certificate leaf[subject.OU] = \"") + testing::kTeam + "\"";
  struct Case {
    const char* what;
    std::string path;
    std::string requirement;
    OSStatus expected;
  } cases[] = {
      {"the peer requirement", f().valid, kFullRequirement, errSecSuccess},
      {"another team fails it", f().otherTeam, kFullRequirement, errSecCSReqFailed},
      {"another identifier fails it", f().otherIdentifier, kFullRequirement, errSecCSReqFailed},
      {"ad-hoc fails it", f().adhoc, kFullRequirement, errSecCSReqFailed},
      {"untrusted root fails it", f().untrusted, kFullRequirement, errSecCSReqFailed},
      {"identifier matches", f().valid, "identifier \"velk-app\"", errSecSuccess},
      {"identifier with =", f().valid, "identifier = \"velk-app\"", errSecSuccess},
      {"identifier is a whole-text match", f().valid, "identifier \"velk-ap\"", errSecCSReqFailed},
      {"ad-hoc has an identifier", f().adhoc, "identifier \"velk-app\"", errSecSuccess},
      {"leaf OU matches", f().valid, team, errSecSuccess},
      {"leaf OU under any root", f().untrusted, team, errSecSuccess},
      {"leaf OU differs", f().otherTeam, team, errSecCSReqFailed},
      {"ad-hoc has no leaf", f().adhoc, team, errSecCSReqFailed},
      {"developer root is not the platform", f().valid, "anchor apple", errSecCSReqFailed},
      {"platform root", f().platformBinary, "anchor apple", errSecSuccess},
      {"platform root is also generic", f().platformBinary, "anchor apple generic", errSecSuccess},
      {"developer root is generic", f().valid, "anchor apple generic", errSecSuccess},
      {"ad-hoc has no anchor", f().adhoc, "anchor apple generic", errSecCSReqFailed},
      // The signature is judged before the requirement.
      {"altered", f().altered, "identifier \"velk-app\"", errSecCSSignatureFailed},
      {"unsigned", f().unsignedFile, "identifier \"velk-app\"", errSecCSUnsigned},
  };
  // Each requirement is compiled anew and checked together with the program bytes.
  for (const auto& c : cases) {
    EXPECT_EQ(staticValidity(c.path, c.requirement), c.expected) << c.what;
  }
}

TEST_F(LinuxSecurityBackendTest, WithoutTheProgramBytesEverythingElseIsChecked) {
  const struct {
    const char* what;
    std::string path;
    OSStatus expected;
  } cases[] = {
      {"valid", f().valid, errSecSuccess},
      {"program bytes changed after signing: not looked at", f().altered, errSecSuccess},
      {"another team", f().otherTeam, errSecCSReqFailed},
      {"ad-hoc", f().adhoc, errSecCSReqFailed},
      {"untrusted root", f().untrusted, errSecCSReqFailed},
      {"unsigned", f().unsignedFile, errSecCSUnsigned},
  };
  for (const auto& c : cases) {
    // Every case skips the hash but keeps the full requirement, so the altered file now passes and
    // the files that fail it are rejected by the requirement instead.
    EXPECT_EQ(staticValidity(c.path, kFullRequirement, kSecCSDoNotValidateExecutable), c.expected)
        << c.what;
  }
}

// Shared code, requirement and anchors are used from several threads at once, as XPC peer checks
// and the filter's resolver do.
TEST_F(LinuxSecurityBackendTest, ConcurrentChecksOfSharedObjectsAgree) {
  // One code object and one requirement are shared by four threads running ten checks each.
  SecStaticCodeRef code;
  ASSERT_EQ(backend_.SecStaticCodeCreateWithPath(f().valid, 0, code), errSecSuccess);
  SecRequirementRef requirement;
  ASSERT_EQ(backend_.SecRequirementCreateWithString(kFullRequirement, 0, requirement), errSecSuccess);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        // Failures are counted in an atomic and read only after every thread has joined.
        if (backend_.SecStaticCodeCheckValidity(code, 0, requirement) != errSecSuccess) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // All 40 checks must pass.
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(LinuxSecurityBackendTest, AnchorClausesFailWithoutUsableRoots) {
  const std::string garbage = f().pki.directory() + "/garbage.pem";
  // Begins like PEM but holds no certificate.
  writeBytes(garbage, {'-', '-', '-', '-', '-', 'B', 'E', 'G', 'I', 'N', ' ', 'x'});
  std::vector<std::pair<std::string, TrustAnchors>> setups;
  // No roots configured at all.
  setups.emplace_back("none configured", loadTrustAnchors(std::nullopt, std::nullopt));
  // One root file that does not parse and one that does not exist.
  setups.emplace_back("unreadable files",
                      loadTrustAnchors(garbage, f().pki.directory() + "/missing.pem"));
  for (auto& [what, anchors] : setups) {
    LinuxSecurityBackend backend(std::move(anchors));
    SecStaticCodeRef code;
    ASSERT_EQ(backend.SecStaticCodeCreateWithPath(f().platformBinary, 0, code), errSecSuccess);
    for (const char* text : {"anchor apple", "anchor apple generic"}) {
      SecRequirementRef requirement;
      ASSERT_EQ(backend.SecRequirementCreateWithString(text, 0, requirement), errSecSuccess);
      // With no usable root, both anchor clauses fail even for the platform-signed file.
      EXPECT_EQ(backend.SecStaticCodeCheckValidity(code, 0, requirement), errSecCSReqFailed)
          << what << ": " << text;
    }
    SecRequirementRef identifier;
    ASSERT_EQ(backend.SecRequirementCreateWithString("identifier \"com.apple.ls\"", 0, identifier),
              errSecSuccess);
    // A clause without an anchor still works on the same backend.
    EXPECT_EQ(backend.SecStaticCodeCheckValidity(code, 0, identifier), errSecSuccess) << what;
  }
}

TEST_F(LinuxSecurityBackendTest, SigningInformationByFlags) {
  // The main executable is given as the file URL of the path.
  const auto url = [](const std::string& path) { return PropertyList::string(fileURLStringForPath(path)); };
  const auto teamId = PropertyList::string(testing::kTeam);
  const auto appId = PropertyList::string("velk-app");
  struct Case {
    const char* what;
    std::string path;
    SecCSFlags flags;
    PropertyList::Dictionary expected;
  } cases[] = {
      {"default flags: identifier and main executable", f().valid, kSecCSDefaultFlags,
       {{"identifier", appId}, {"main-executable", url(f().valid)}}},
      {"signing information adds the team", f().valid, kSecCSSigningInformation,
       {{"identifier", appId}, {"main-executable", url(f().valid)}, {"teamid", teamId}}},
      {"requirement information adds entitlements", f().valid,
       kSecCSSigningInformation | kSecCSRequirementInformation,
       {{"identifier", appId},
        {"main-executable", url(f().valid)},
        {"teamid", teamId},
        {"entitlements-dict", entitlements()}}},
      {"platform identifier", f().platformBinary, kSecCSSigningInformation,
       {{"identifier", PropertyList::string("com.apple.ls")},
        {"main-executable", url(f().platformBinary)},
        {"teamid", PropertyList::string(testing::kPlatformTeam)},
        {"platform-identifier", PropertyList::integer(13)}}},
      {"ad-hoc has no team", f().adhoc, kSecCSSigningInformation,
       {{"identifier", appId}, {"main-executable", url(f().adhoc)}}},
      {"unsigned: main executable only", f().unsignedFile, kSecCSSigningInformation,
       {{"main-executable", url(f().unsignedFile)}}},
      // What the signature records, though it no longer verifies.
      {"altered keeps identifier and team", f().altered, kSecCSSigningInformation,
       {{"identifier", appId}, {"main-executable", url(f().altered)}, {"teamid", teamId}}},
  };
  // Each dictionary is compared whole, so an extra key fails a case as surely as a missing one.
  for (const auto& c : cases) {
    const auto info = information(c.path, c.flags);
    ASSERT_TRUE(info.has_value()) << c.what;
    EXPECT_TRUE(*info == PropertyList::dictionary(c.expected)) << c.what;
  }
}

TEST_F(LinuxSecurityBackendTest, StaticCodeOfABundleIsItsMainExecutable) {
  const std::string dir = f().pki.directory();
  const std::string bundle = dir + "/Velk.app";
  // Velk.app holds the valid fixture as the executable that its Info.plist names.
  std::filesystem::create_directories(bundle + "/Contents/MacOS");
  std::filesystem::copy_file(f().valid, bundle + "/Contents/MacOS/velk",
                             std::filesystem::copy_options::overwrite_existing);
  std::ofstream(bundle + "/Contents/Info.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
         "<string>velk</string></dict></plist>";
  // Empty.app has no Info.plist, and Escape.app names an executable that points out of the bundle.
  std::filesystem::create_directories(dir + "/Empty.app/Contents");
  std::filesystem::create_directories(dir + "/Escape.app/Contents");
  std::ofstream(dir + "/Escape.app/Contents/Info.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
         "<string>../../valid</string></dict></plist>";

  SecStaticCodeRef code;
  ASSERT_EQ(backend_.SecStaticCodeCreateWithPath(bundle, 0, code), errSecSuccess);
  // The code's path is the executable inside the bundle, not the bundle folder.
  EXPECT_EQ(code->path(), bundle + "/Contents/MacOS/velk");
  EXPECT_EQ(backend_.SecStaticCodeCheckValidity(code, 0, nullptr), errSecSuccess);
  for (const char* notABundle : {"/Empty.app", "/Escape.app"}) {
    SecStaticCodeRef none;
    // Both folders are refused when the code is created, not when it is checked.
    EXPECT_EQ(backend_.SecStaticCodeCreateWithPath(dir + notABundle, 0, none),
              errSecCSStaticCodeNotFound)
        << notABundle;
  }
  // A relative path is taken from the working directory and reported absolute.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  SecStaticCodeRef relative;
  const OSStatus status = backend_.SecStaticCodeCreateWithPath("valid", 0, relative);
  // Restored before any assertion, so a failure cannot leave later tests in the wrong directory.
  std::filesystem::current_path(cwd);
  ASSERT_EQ(status, errSecSuccess);
  // Reported as an absolute path although it was given as a relative one.
  EXPECT_EQ(relative->path().front(), '/');
  EXPECT_TRUE(std::filesystem::equivalent(relative->path(), f().valid));
}

TEST_F(LinuxSecurityBackendTest, SpecialFilesAreNotCode) {
  const std::string fifo = f().pki.directory() + "/fifo";
  // A FIFO with no writer; a non-blocking open of it returns at once.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    SecStaticCodeRef code;
    // Creation succeeds; only the check finds that the file is not a regular one.
    ASSERT_EQ(backend_.SecStaticCodeCreateWithPath(path, 0, code), errSecSuccess) << path;
    EXPECT_EQ(backend_.SecStaticCodeCheckValidity(code, 0, nullptr), errSecCSInternalError) << path;
    std::optional<PropertyList> info;
    // Neither a FIFO nor a device is code, so the information call fails too.
    EXPECT_EQ(backend_.SecCodeCopySigningInformation(code, 0, info), errSecCSInternalError) << path;
  }
}

TEST_F(LinuxSecurityBackendTest, OwnCodeIsTheRunningExecutable) {
  SecCodeRef self;
  ASSERT_EQ(backend_.SecCodeCopySelf(0, self), errSecSuccess);
  // Compared with what the kernel names as this process's executable.
  EXPECT_EQ(self->path(), std::filesystem::read_symlink("/proc/self/exe").string());
  // The test program itself carries no signature.
  EXPECT_EQ(backend_.SecCodeCheckValidity(self, 0, nullptr), errSecCSUnsigned);
  SecStaticCodeRef onDisk;
  ASSERT_EQ(backend_.SecCodeCopyStaticCode(self, 0, onDisk), errSecSuccess);
  std::optional<PropertyList> info;
  ASSERT_EQ(backend_.SecCodeCopySigningInformation(onDisk, kSecCSSigningInformation, info),
            errSecSuccess);
  const PropertyList* main = info->objectForKey(kSecCodeInfoMainExecutable);
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(pathFromFileURL(*main), self->path());
  // An unsigned file gets no identifier.
  EXPECT_EQ(info->objectForKey(kSecCodeInfoIdentifier), nullptr);
}

// Lets the coarse clock that stamps file times move on, so that a file written just now counts
// as settled and what is learned about it is kept.
void waitPastClockTick() {
  timespec resolution{};
  ASSERT_EQ(::clock_getres(CLOCK_REALTIME_COARSE, &resolution), 0);
  // Twice the clock's resolution plus 1 ms, so at least one whole tick passes after the last
  // write.
  std::this_thread::sleep_for(std::chrono::nanoseconds(resolution.tv_nsec) * 2 +
                              std::chrono::milliseconds(1));
}

// A check of a file already seen hashes nothing; any change to the file, even one that keeps its
// size and modification time, makes the next check read it afresh, through a code object opened
// before the change as well as through a new one.
TEST_F(LinuxSecurityBackendTest, ChangedFilesAreCheckedAfresh) {
  // Rewrites one program byte and puts the access and modification times back, so only the
  // status-change time shows that the file changed.
  const auto flipProgramByte = [](const std::string& path) {
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::uint8_t byte = readBytes(path)[100] ^ 0x01;
    ASSERT_EQ(::pwrite(fd, &byte, 1, 100), 1);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    // Only the size and the modification time's nanoseconds are checked for looking untouched.
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  };
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
    OSStatus expected;
  } cases[] = {
      {"program byte rewritten, size and modification time restored", flipProgramByte,
       errSecCSSignatureFailed},
      {"permissions changed",
       [](const std::string& path) { ASSERT_EQ(::chmod(path.c_str(), 0700), 0); }, errSecSuccess},
      {"replaced by rename with an altered copy",
       [&](const std::string& path) {
         const std::string replacement = path + ".new";
         std::filesystem::copy_file(path, replacement);
         flipProgramByte(replacement);
         std::filesystem::rename(replacement, path);
       },
       errSecCSSignatureFailed},
  };
  const std::string program = testing::sleepProgram();
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = f().pki.signedCopy(program, "changed-" + std::to_string(n++),
                                                {"velk-app", &f().pki.teamLeaf(), {}, {}});
    // Waits, so the facts from the first check are kept.
    waitPastClockTick();
    // A backend of its own, so the hash count starts at zero for each case.
    LinuxSecurityBackend backend(f().pki.anchors());
    SecStaticCodeRef before;
    ASSERT_EQ(backend.SecStaticCodeCreateWithPath(path, 0, before), errSecSuccess);
    ASSERT_EQ(backend.SecStaticCodeCheckValidity(before, 0, nullptr), errSecSuccess) << c.what;
    ASSERT_EQ(backend.SecStaticCodeCheckValidity(before, 0, nullptr), errSecSuccess) << c.what;
    // The second check was answered from the cache.
    EXPECT_EQ(backend.programHashes(), 1u) << c.what << ": unchanged, hashed once";

    c.change(path);
    SecStaticCodeRef after;
    ASSERT_EQ(backend.SecStaticCodeCreateWithPath(path, 0, after), errSecSuccess);
    EXPECT_EQ(backend.SecStaticCodeCheckValidity(after, 0, nullptr), c.expected) << c.what;
    // The changed identity forced exactly one new hash.
    EXPECT_EQ(backend.programHashes(), 2u) << c.what;
    // The object opened before a replacement still reads the file it opened, unchanged.
    const bool replaced = std::string(c.what).find("rename") != std::string::npos;
    // After a rename, the old object still holds the old inode, whose facts are cached; otherwise
    // it reads the same changed file as the new object.
    EXPECT_EQ(backend.SecStaticCodeCheckValidity(before, 0, nullptr),
              replaced ? errSecSuccess : c.expected)
        << c.what;
  }
}

// The facts learned once serve every requirement: each call still judges its own requirement.
TEST_F(LinuxSecurityBackendTest, CachedFactsAnswerEachRequirementAnew) {
  waitPastClockTick();  // the fixtures were written just before the suite began
  LinuxSecurityBackend backend(f().pki.anchors());
  SecStaticCodeRef code;
  ASSERT_EQ(backend.SecStaticCodeCreateWithPath(f().valid, 0, code), errSecSuccess);
  std::optional<PropertyList> info;
  ASSERT_EQ(backend.SecCodeCopySigningInformation(code, kSecCSSigningInformation, info),
            errSecSuccess);
  // The information call asks for no hash and no chains, only the recorded signature.
  EXPECT_EQ(backend.programHashes(), 0u) << "the information call hashes nothing";
  for (const auto& [text, expected] : std::vector<std::pair<std::string, OSStatus>>{
           {kFullRequirement, errSecSuccess},
           {"anchor apple", errSecCSReqFailed},
           {"identifier \"velk-other\"", errSecCSReqFailed},
           {kFullRequirement, errSecSuccess},
       }) {
    SecRequirementRef requirement;
    ASSERT_EQ(backend.SecRequirementCreateWithString(text, 0, requirement), errSecSuccess);
    // Each requirement is judged anew, so the anchor clause and the other identifier fail on a
    // file that has just passed.
    EXPECT_EQ(backend.SecStaticCodeCheckValidity(code, 0, requirement), expected) << text;
  }
  // Four checks and a single hash: the first check hashed the program bytes, and the rest were
  // answered from the cache.
  EXPECT_EQ(backend.programHashes(), 1u);
}

// A child process running `program`, killed and reaped at the end of the scope at the latest.
class Child {
 public:
  // Spawns the program with the argument 30 and the parent's environment.
  explicit Child(const std::string& program) {
    std::string arg0 = program, arg1 = "30";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ), 0);
  }
  ~Child() { stop(); }
  pid_t pid() const { return pid_; }
  // Kills without reaping, which leaves an exited child whose ID is not yet free.
  void kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  // Kills and reaps; pid_ becomes -1, so the destructor does nothing more.
  void stop() {
    kill();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Builds attributes that hold the token's bytes under the audit key, the only key the backend
// accepts.
PropertyList auditAttributes(const audit_token_t& token) {
  const auto bytes = auditTokenBytes(token);
  return PropertyList::dictionary(
      {{std::string(kSecGuestAttributeAudit), PropertyList::data({bytes.begin(), bytes.end()})}});
}

TEST_F(LinuxSecurityBackendTest, GuestOfALiveChildIsItsSignedExecutable) {
  Child child(f().valid);
  const auto token = LibProc::system().auditTokenForPid(child.pid());
  ASSERT_TRUE(token.has_value());

  SecCodeRef guest;
  ASSERT_EQ(backend_.SecCodeCopyGuestWithAttributes(nullptr, auditAttributes(*token), 0, guest),
            errSecSuccess);
  // The guest's path is the file the child was spawned from.
  EXPECT_EQ(guest->path(), f().valid);
  EXPECT_EQ(backend_.SecCodeCheckValidity(guest, 0, nullptr), errSecSuccess);
  SecRequirementRef requirement;
  ASSERT_EQ(backend_.SecRequirementCreateWithString(kFullRequirement, 0, requirement), errSecSuccess);
  EXPECT_EQ(backend_.SecCodeCheckValidity(guest, 0, requirement), errSecSuccess);
  SecStaticCodeRef onDisk;
  ASSERT_EQ(backend_.SecCodeCopyStaticCode(guest, 0, onDisk), errSecSuccess);
  std::optional<PropertyList> info;
  ASSERT_EQ(backend_.SecCodeCopySigningInformation(onDisk, kSecCSSigningInformation, info),
            errSecSuccess);
  // Information about the running code names that same file and its team.
  EXPECT_EQ(pathFromFileURL(*info->objectForKey(kSecCodeInfoMainExecutable)), f().valid);
  EXPECT_EQ(*info->objectForKey(kSecCodeInfoTeamIdentifier)->stringValue(), testing::kTeam);
}

// A trailer of the footer magic and garbage, appended to a signed program by someone who wants
// its path to go unnamed: the information still names the main executable, of the file and of
// the running process, and the validity check is what says the signature is broken.
TEST_F(LinuxSecurityBackendTest, DamagedTrailerStillNamesTheMainExecutable) {
  auto bytes = readBytes(f().valid);
  // Appends the footer magic and eight 0xA5 bytes, so the file ends in a footer whose lengths do
  // not hold together.
  for (const char c : std::string("VELKSIG1")) bytes.push_back(static_cast<std::uint8_t>(c));
  bytes.insert(bytes.end(), 8, 0xA5);
  const std::string damaged = f().pki.directory() + "/garbage-trailer";
  writeBytes(damaged, bytes);
  // Gives the owner execute permission so the file can be spawned below.
  std::filesystem::permissions(damaged, std::filesystem::perms::owner_all);

  const auto namesItself = [&](const SecStaticCodeRef& code, const char* what) {
    std::optional<PropertyList> info;
    ASSERT_EQ(backend_.SecCodeCopySigningInformation(code, kSecCSSigningInformation, info),
              errSecSuccess)
        << what;
    ASSERT_TRUE(info.has_value()) << what;
    const PropertyList* main = info->objectForKey(kSecCodeInfoMainExecutable);
    ASSERT_NE(main, nullptr) << what;
    EXPECT_EQ(pathFromFileURL(*main), damaged) << what;
  };

  SecStaticCodeRef onDisk;
  ASSERT_EQ(backend_.SecStaticCodeCreateWithPath(damaged, 0, onDisk), errSecSuccess);
  namesItself(onDisk, "static code");
  // The information call succeeded, yet the check reports the broken signature.
  EXPECT_EQ(backend_.SecStaticCodeCheckValidity(onDisk, 0, nullptr), errSecCSSignatureInvalid);

  // The damaged file, running as a process.
  Child child(damaged);
  const auto token = LibProc::system().auditTokenForPid(child.pid());
  ASSERT_TRUE(token.has_value());
  SecCodeRef guest;
  ASSERT_EQ(backend_.SecCodeCopyGuestWithAttributes(nullptr, auditAttributes(*token), 0, guest),
            errSecSuccess);
  SecStaticCodeRef guestStatic;
  ASSERT_EQ(backend_.SecCodeCopyStaticCode(guest, 0, guestStatic), errSecSuccess);
  namesItself(guestStatic, "running code");
  // The running code reports the same damage as the file on disk.
  EXPECT_EQ(backend_.SecCodeCheckValidity(guest, 0, nullptr), errSecCSSignatureInvalid);
}

TEST_F(LinuxSecurityBackendTest, GuestOfAProcessThatIsGoneOrReplacedIsNoSuchCode) {
  Child child(f().valid);
  const auto token = LibProc::system().auditTokenForPid(child.pid());
  ASSERT_TRUE(token.has_value());
  SecCodeRef guest;

  // The same process ID with another generation: a process that reused the ID.
  audit_token_t replaced = *token;
  // Only the eighth value changes, so the process ID and everything else still match.
  replaced.val[7] += 1;
  EXPECT_EQ(backend_.SecCodeCopyGuestWithAttributes(nullptr, auditAttributes(replaced), 0, guest),
            errSecCSNoSuchCode);

  child.kill();  // exited, not yet reaped
  siginfo_t info{};
  int waited = 0;
  do {
    // WNOWAIT waits for the exit without reaping, so the child lingers under the same ID.
    waited = ::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT);
  } while (waited != 0 && errno == EINTR);
  ASSERT_EQ(waited, 0);
  // An exited child is no such code, although its ID is still taken.
  EXPECT_EQ(backend_.SecCodeCopyGuestWithAttributes(nullptr, auditAttributes(*token), 0, guest),
            errSecCSNoSuchCode);
  child.stop();  // reaped
  // Once the child is reaped, its ID names no process.
  EXPECT_EQ(backend_.SecCodeCopyGuestWithAttributes(nullptr, auditAttributes(*token), 0, guest),
            errSecCSNoSuchCode);
  // None of the failed calls set guest.
  EXPECT_EQ(guest, nullptr);
}

TEST_F(LinuxSecurityBackendTest, GuestAttributesAreChecked) {
  // The test's own token, for a live process the backend can find.
  const auto own = LibProc::system().auditTokenForPid(::getpid());
  ASSERT_TRUE(own.has_value());
  const auto bytes = auditTokenBytes(*own);
  const PropertyList::Data tokenData(bytes.begin(), bytes.end());
  // One byte short of the token's 32.
  const PropertyList::Data shortData(bytes.begin(), bytes.end() - 1);
  SecCodeRef host;
  // A host that is not null, made from this process.
  ASSERT_EQ(backend_.SecCodeCopySelf(0, host), errSecSuccess);
  const std::string audit(kSecGuestAttributeAudit);
  struct Case {
    const char* what;
    SecCodeRef host;
    PropertyList attributes;
    OSStatus expected;
  } cases[] = {
      {"own token", nullptr, PropertyList::dictionary({{audit, PropertyList::data(tokenData)}}),
       errSecSuccess},
      {"token of 31 bytes", nullptr, PropertyList::dictionary({{audit, PropertyList::data(shortData)}}),
       errSecCSInvalidAttributeValues},
      {"token as text", nullptr, PropertyList::dictionary({{audit, PropertyList::string("x")}}),
       errSecCSInvalidAttributeValues},
      {"unknown attribute", nullptr,
       PropertyList::dictionary(
           {{audit, PropertyList::data(tokenData)}, {"pid", PropertyList::integer(1)}}),
       errSecCSUnsupportedGuestAttributes},
      {"no attributes", nullptr, PropertyList::dictionary({}), errSecCSUnsupportedGuestAttributes},
      {"not a dictionary", nullptr, PropertyList::data(tokenData), errSecCSInvalidAttributeValues},
      {"a host other than the root", host,
       PropertyList::dictionary({{audit, PropertyList::data(tokenData)}}), errSecCSNotAHost},
      {"process ID 0", nullptr, auditAttributes(testing::makeAuditToken(0, 0)), errSecCSNoSuchCode},
  };
  // Each case gets a fresh guest; the host is checked first, then the dictionary and its keys,
  // then the audit value and last the process.
  for (const auto& c : cases) {
    SecCodeRef guest;
    EXPECT_EQ(backend_.SecCodeCopyGuestWithAttributes(c.host, c.attributes, 0, guest), c.expected)
        << c.what;
  }
}

TEST_F(LinuxSecurityBackendTest, GuestOfAProgramWhoseFileWasRemovedKeepsThePathItStartedFrom) {
  const std::string program = f().pki.signedCopy(testing::sleepProgram(), "removed-later",
                                                 {"velk-app", &f().pki.teamLeaf(), {}, {}});
  Child child(program);
  const auto token = LibProc::system().auditTokenForPid(child.pid());
  ASSERT_TRUE(token.has_value());
  // Removed after the spawn, while the child still runs it.
  std::filesystem::remove(program);

  SecCodeRef guest;
  ASSERT_EQ(backend_.SecCodeCopyGuestWithAttributes(nullptr, auditAttributes(*token), 0, guest),
            errSecSuccess);
  // The path is the one the child started from, although no file is there now.
  EXPECT_EQ(guest->path(), program);
  // The check reads the image through the descriptor opened from the process, so the removal does
  // not make it fail.
  EXPECT_EQ(backend_.SecCodeCheckValidity(guest, 0, nullptr), errSecSuccess);
  const auto info = runningInformation(guest);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(pathFromFileURL(*info->objectForKey(kSecCodeInfoMainExecutable)), program);
}

TEST_F(LinuxSecurityBackendTest, TextsHandedOutAreWellFormed) {
  // The file name and the identifier the signing tool wrote are not UTF-8.
  const std::string program = f().pki.signedCopy(testing::sleepProgram(), "sl\xFFp",
                                                 {"com.bad\xFF", &f().pki.teamLeaf(), {}, {}});
  // The same path with the bad byte replaced by U+FFFD.
  const std::string wellFormed = f().pki.directory() + "/sl\uFFFDp";
  Child child(program);
  const auto token = LibProc::system().auditTokenForPid(child.pid());
  ASSERT_TRUE(token.has_value());
  SecCodeRef guest;
  ASSERT_EQ(backend_.SecCodeCopyGuestWithAttributes(nullptr, auditAttributes(*token), 0, guest),
            errSecSuccess);
  // The guest's path is handed out with the replacement character in it.
  EXPECT_EQ(guest->path(), wellFormed);

  // The file on disk, by its raw path: its file URL escapes the byte that is not UTF-8.
  for (const auto& info :
       {runningInformation(guest), information(program, kSecCSSigningInformation)}) {
    ASSERT_TRUE(info.has_value());
    // Both routes name the well-formed path and give the identifier with its bad byte replaced.
    EXPECT_EQ(pathFromFileURL(*info->objectForKey(kSecCodeInfoMainExecutable)), wellFormed);
    EXPECT_EQ(*info->objectForKey(kSecCodeInfoIdentifier)->stringValue(), "com.bad\uFFFD");
  }
}

}  // namespace
}  // namespace platform

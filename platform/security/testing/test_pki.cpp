/*
 * Builds a throwaway PKI for each TestPki: three self-signed roots and five leaves under them. PEM
 * files of the platform and developer roots go into a temporary directory, and anchors() reads
 * them back through the real loader. Failures are reported to gtest as non-fatal, so a broken step
 * leaves an empty handle or an unwritten file and later checks fail, rather than the constructor
 * stopping. copy() and signedCopy() place executables in the same directory.
 */
#include "platform/security/testing/test_pki.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/security/certificate_issuer.h"

namespace platform::testing {
namespace {

struct Authority {
  openssl::PKeyPtr key;
  openssl::X509Ptr certificate;
};

// Self-signed: the new key signs its own certificate, and there is no issuer certificate.
Authority makeRoot(const std::string& name) {
  Authority root;
  root.key = generateSigningKey();
  root.certificate = issueCertificate({name, std::nullopt, true}, root.key.get(), nullptr,
                                      root.key.get());
  if (!root.certificate) ADD_FAILURE() << "cannot make root " << name;
  return root;
}

// The subject is "Developer " plus the team, and the team is also passed on its own. For example,
// kTeam gives "Developer ABCDE12345".
SigningIdentity makeLeaf(const Authority& issuer, const std::string& team) {
  SigningIdentity leaf;
  leaf.key = generateSigningKey();
  leaf.certificate = issueCertificate({"Developer " + team, team, false}, leaf.key.get(),
                                      issuer.certificate.get(), issuer.key.get());
  if (!leaf.certificate) ADD_FAILURE() << "cannot make leaf " << team;
  return leaf;
}

}  // namespace

TestPki::TestPki() {
  // The roots are locals, so their keys are freed when the constructor ends and no more leaves can
  // be issued under them.
  const Authority platformRoot = makeRoot("Test Platform Root");
  const Authority developerRoot = makeRoot("Test Developer Root");
  // This root is never written to disk, so untrustedLeaf_ carries kTeam but chains to no anchor
  // that anchors() loads.
  const Authority untrustedRoot = makeRoot("Untrusted Root");
  platformLeaf_ = makeLeaf(platformRoot, kPlatformTeam);
  teamLeaf_ = makeLeaf(developerRoot, kTeam);
  otherTeamLeaf_ = makeLeaf(developerRoot, kOtherTeam);
  lowerCaseTeamLeaf_ = makeLeaf(developerRoot, kLowerCaseTeam);
  untrustedLeaf_ = makeLeaf(untrustedRoot, kTeam);
  platformRootPath_ = directory() + "/platform-root.pem";
  developerRootPath_ = directory() + "/developer-roots.pem";
  // The platform file holds exactly one certificate, since loadTrustAnchors reads at most one
  // platform root.
  EXPECT_TRUE(writePemCertificates(platformRootPath_, {platformRoot.certificate.get()}));
  EXPECT_TRUE(writePemCertificates(developerRootPath_, {developerRoot.certificate.get()}));
}

TrustAnchors TestPki::anchors() const {
  return loadTrustAnchors(platformRootPath_, developerRootPath_);
}

std::pair<std::string, std::string> TestPki::writeIdentity(const SigningIdentity& identity,
                                                           const std::string& name) const {
  const std::string cert = directory() + "/" + name + ".cert.pem";
  const std::string key = directory() + "/" + name + ".key.pem";
  // The leaf comes first, followed by the identity's chain certificates in order.
  std::vector<X509*> chain{identity.certificate.get()};
  for (const auto& c : identity.chain) chain.push_back(c.get());
  EXPECT_TRUE(writePemCertificates(cert, chain));
  EXPECT_TRUE(writePemPrivateKey(key, identity.key.get()));
  return {cert, key};
}

std::string TestPki::copy(const std::string& source, const std::string& name) const {
  const std::string target = directory() + "/" + name;
  std::error_code error;
  std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing,
                             error);
  EXPECT_FALSE(error) << "copy " << source << ": " << error.message();
  // Owner read, write and execute, so the copy can be run and signed in place.
  std::filesystem::permissions(target, std::filesystem::perms::owner_all, error);
  return target;
}

std::string TestPki::signedCopy(const std::string& source, const std::string& name,
                                const SigningOptions& options) const {
  const std::string target = copy(source, name);
  const SignResult result = signFile(target, options);
  EXPECT_TRUE(result.ok) << result.error;
  return target;
}

// Returns the first of the two locations that exists. If neither does, the test is marked failed
// and the first path is still returned.
std::string sleepProgram() {
  for (const char* candidate : {"/bin/sleep", "/usr/bin/sleep"}) {
    if (std::filesystem::exists(candidate)) return candidate;
  }
  ADD_FAILURE() << "no sleep program";
  return "/bin/sleep";
}

}  // namespace platform::testing

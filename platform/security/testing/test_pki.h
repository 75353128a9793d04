#pragma once

// A test PKI made at test time, and signed fixture files.
//
//   platform root ── platform leaf (team "PLATFORM01")
//   developer root ── team leaf ("ABCDE12345"), other-team leaf ("QRSTU67890"),
//                      lower-case-team leaf ("ABCDe12345")
//   untrusted root ── untrusted leaf (team "ABCDE12345", but no configured anchor)

#include <string>

#include "platform/foundation/testing/temporary_directory.h"
#include "platform/security/code_signer.h"
#include "platform/security/trust_anchors.h"

namespace platform::testing {

inline constexpr const char* kTeam = "ABCDE12345";
inline constexpr const char* kOtherTeam = "QRSTU67890";
inline constexpr const char* kLowerCaseTeam = "ABCDe12345";
inline constexpr const char* kPlatformTeam = "PLATFORM01";

class TestPki {
 public:
  TestPki();

  const std::string& directory() const { return dir_.path(); }
  // PEM files of the roots, as the trust-anchor settings name them.
  const std::string& platformRootPath() const { return platformRootPath_; }
  const std::string& developerRootPath() const { return developerRootPath_; }
  TrustAnchors anchors() const;

  const SigningIdentity& platformLeaf() const { return platformLeaf_; }
  const SigningIdentity& teamLeaf() const { return teamLeaf_; }
  const SigningIdentity& otherTeamLeaf() const { return otherTeamLeaf_; }
  const SigningIdentity& lowerCaseTeamLeaf() const { return lowerCaseTeamLeaf_; }
  const SigningIdentity& untrustedLeaf() const { return untrustedLeaf_; }

  // Writes the identity's certificate chain and key as PEM files; returns {certificate, key}.
  std::pair<std::string, std::string> writeIdentity(const SigningIdentity& identity,
                                                    const std::string& name) const;

  // Copies `source` into the directory as `name` (keeping it executable) and returns the path.
  std::string copy(const std::string& source, const std::string& name) const;
  // The same, then signs the copy; fails the test when signing fails.
  std::string signedCopy(const std::string& source, const std::string& name,
                         const SigningOptions& options) const;

 private:
  TemporaryDirectory dir_;
  std::string platformRootPath_;
  std::string developerRootPath_;
  SigningIdentity platformLeaf_;
  SigningIdentity teamLeaf_;
  SigningIdentity otherTeamLeaf_;
  SigningIdentity lowerCaseTeamLeaf_;
  SigningIdentity untrustedLeaf_;
};

// A small program to sign and run: a copy of sleep(1).
std::string sleepProgram();

}  // namespace platform::testing

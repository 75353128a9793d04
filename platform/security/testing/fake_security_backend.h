#pragma once

// A Security backend that answers from tables, for unit tests of code that makes code-signing
// calls. Configure it, install it with ScopedSecurityBackend, then run the code under test; the
// tables must not change while calls may be running.
//
// Code is named by path (files, self) or by audit-token bytes (guests). Unknown files give
// errSecCSStaticCodeNotFound, unknown tokens errSecCSNoSuchCode.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/security/security_backend.h"

namespace platform::testing {

class FakeSecurityBackend final : public SecurityBackend {
 public:
  // What the fake answers about one piece of code.
  struct Code {
    OSStatus copyStaticCodeStatus = errSecSuccess;  // SecCodeCopyStaticCode of running code
    // Both validity checks: this status, or when it is 0 and a requirement is given, 0 for the
    // texts in satisfiedRequirements and errSecCSReqFailed for any other.
    OSStatus validity = errSecSuccess;
    std::set<std::string> satisfiedRequirements;
    OSStatus signingInformationStatus = errSecSuccess;
    std::optional<PropertyList> signingInformation;
  };

  // Code on disk at `path`.
  Code& file(const std::string& path);
  // The running program; SecCodeCopySelf gives selfStatus, and on 0 code whose path is selfPath.
  Code& self();
  OSStatus selfStatus = errSecSuccess;
  std::string selfPath = "/fake/self";
  // A running guest for exactly these audit-attribute bytes: the look-up gives `status`, and on 0
  // code whose path is `path`.
  Code& guest(const std::vector<std::uint8_t>& token, const std::string& path,
              OSStatus status = errSecSuccess);
  // SecRequirementCreateWithString: this status when set, else the real parser's outcome.
  std::optional<OSStatus> requirementStatus;

  // How many calls the backend has answered, of every kind.
  int calls() const { return calls_.load(); }

  OSStatus SecStaticCodeCreateWithPath(const std::string& path, SecCSFlags flags,
                                       SecStaticCodeRef& staticCode) override;
  OSStatus SecStaticCodeCheckValidity(const SecStaticCodeRef& staticCode, SecCSFlags flags,
                                      const SecRequirementRef& requirement) override;
  OSStatus SecCodeCopySelf(SecCSFlags flags, SecCodeRef& self) override;
  OSStatus SecCodeCopyStaticCode(const SecCodeRef& code, SecCSFlags flags,
                                 SecStaticCodeRef& staticCode) override;
  OSStatus SecCodeCopyGuestWithAttributes(const SecCodeRef& host, const PropertyList& attributes,
                                          SecCSFlags flags, SecCodeRef& guest) override;
  OSStatus SecCodeCheckValidity(const SecCodeRef& code, SecCSFlags flags,
                                const SecRequirementRef& requirement) override;
  OSStatus SecCodeCopySigningInformation(const SecStaticCodeRef& code, SecCSFlags flags,
                                         std::optional<PropertyList>& information) override;
  OSStatus SecRequirementCreateWithString(const std::string& text, SecCSFlags flags,
                                          SecRequirementRef& requirement) override;

 private:
  struct Guest {
    OSStatus status;
    std::string path;
    std::unique_ptr<Code> code;
  };
  std::map<std::string, std::unique_ptr<Code>> files_;
  std::unique_ptr<Code> self_ = std::make_unique<Code>();
  std::map<std::vector<std::uint8_t>, Guest> guests_;
  std::atomic<int> calls_{0};
};

// Builds a signing-information dictionary as the real backend does; unset entries are left out.
//   SigningInformation().identifier("velk-app").teamIdentifier("ABCDE12345").build()
class SigningInformation {
 public:
  SigningInformation& identifier(std::string value);
  SigningInformation& teamIdentifier(std::string value);
  SigningInformation& mainExecutable(const std::string& path);  // stored as a file URL
  SigningInformation& platformIdentifier(std::int64_t value);
  SigningInformation& entitlements(PropertyList value);
  PropertyList build() const { return PropertyList::dictionary(entries_); }

 private:
  PropertyList::Dictionary entries_;
};

}  // namespace platform::testing

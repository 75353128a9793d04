#pragma once

// The real code-signing backend: signatures embedded at the end of files (embedded_signature.h),
// running code found through /proc.
//
// Validity means: the file carries a signature (else errSecCSUnsigned); the footer and code
// directory hold together and any CMS signature parses (else errSecCSSignatureInvalid); the
// program bytes still hash to the sealed value and the CMS signature verifies over the code
// directory (else errSecCSSignatureFailed); and the requirement, when given, is satisfied (else
// errSecCSReqFailed). A file that cannot be read gives errSecCSInternalError. A static check with
// kSecCSDoNotValidateExecutable leaves out the program bytes only.
//
// Running code is read through the process's /proc/PID/exe, held open from the look-up on, so
// the image checked is the one the process runs even if its file is replaced afterwards.
//
// What a check learns about a file is kept by the file's identity (file_signature_cache.h): a
// file already seen costs an fstat, a changed one is read afresh. Requirements are evaluated on
// every call.
//
// Thread-safe: the trust anchors are immutable and the cache locks itself.

#include <cstdint>

#include "platform/security/file_signature_cache.h"
#include "platform/security/security_backend.h"
#include "platform/security/trust_anchors.h"

namespace platform {

class LinuxSecurityBackend : public SecurityBackend {
 public:
  explicit LinuxSecurityBackend(TrustAnchors anchors);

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

  // How many times program bytes were hashed. For tests and benchmarks.
  std::uint64_t programHashes() const;

 private:
  OSStatus checkFile(int fd, SecCSFlags flags, const SecRequirementRef& requirement);

  const TrustAnchors anchors_;
  FileSignatureCache files_;
};

}  // namespace platform

#pragma once

// The seam of the code-signing calls: one virtual method per call. The free functions of
// code_signing.h call the installed backend; the default is the real one (LinuxSecurityBackend
// with the trust anchors of the settings), and a test installs its own with ScopedSecurityBackend.

#include "platform/security/code_signing.h"

namespace platform {

class SecurityBackend {
 public:
  virtual ~SecurityBackend() = default;

  virtual OSStatus SecStaticCodeCreateWithPath(const std::string& path, SecCSFlags flags,
                                               SecStaticCodeRef& staticCode) = 0;
  virtual OSStatus SecStaticCodeCheckValidity(const SecStaticCodeRef& staticCode, SecCSFlags flags,
                                              const SecRequirementRef& requirement) = 0;
  virtual OSStatus SecCodeCopySelf(SecCSFlags flags, SecCodeRef& self) = 0;
  virtual OSStatus SecCodeCopyStaticCode(const SecCodeRef& code, SecCSFlags flags,
                                         SecStaticCodeRef& staticCode) = 0;
  virtual OSStatus SecCodeCopyGuestWithAttributes(const SecCodeRef& host,
                                                  const PropertyList& attributes, SecCSFlags flags,
                                                  SecCodeRef& guest) = 0;
  virtual OSStatus SecCodeCheckValidity(const SecCodeRef& code, SecCSFlags flags,
                                        const SecRequirementRef& requirement) = 0;
  virtual OSStatus SecCodeCopySigningInformation(const SecStaticCodeRef& code, SecCSFlags flags,
                                                 std::optional<PropertyList>& information) = 0;
  virtual OSStatus SecRequirementCreateWithString(const std::string& text, SecCSFlags flags,
                                                  SecRequirementRef& requirement) = 0;
};

// The backend the calls use now.
SecurityBackend& installedSecurityBackend();

// Installs `backend` for its lifetime, then restores the previous one. For tests: install before
// starting threads that make calls, remove after they have stopped.
class ScopedSecurityBackend {
 public:
  explicit ScopedSecurityBackend(SecurityBackend& backend);
  ~ScopedSecurityBackend();
  ScopedSecurityBackend(const ScopedSecurityBackend&) = delete;
  ScopedSecurityBackend& operator=(const ScopedSecurityBackend&) = delete;

 private:
  SecurityBackend* previous_;
};

}  // namespace platform

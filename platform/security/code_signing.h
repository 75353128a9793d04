#pragma once

// The code-signing calls of the Security framework. Each call goes through the installed
// SecurityBackend (security_backend.h): the real one reads the signatures embedded in files and
// running processes; tests install a fake.
//
// Objects are shared and immutable; a call that yields an object stores it in its last argument
// and leaves that argument unchanged on failure.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/property_list.h"
#include "platform/security/code_requirement.h"
#include "platform/security/security_status.h"

namespace platform {

// Code on disk. `path` is the file it was made from.
class SecStaticCode {
 public:
  explicit SecStaticCode(std::string path) : path_(std::move(path)) {}
  virtual ~SecStaticCode() = default;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Running code. `path` is its main executable as the process table names it.
class SecCode {
 public:
  explicit SecCode(std::string path) : path_(std::move(path)) {}
  virtual ~SecCode() = default;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A compiled code requirement.
class SecRequirement {
 public:
  SecRequirement(std::string text, std::vector<RequirementClause> clauses)
      : text_(std::move(text)), clauses_(std::move(clauses)) {}
  const std::string& text() const { return text_; }
  const std::vector<RequirementClause>& clauses() const { return clauses_; }

 private:
  std::string text_;
  std::vector<RequirementClause> clauses_;
};

using SecStaticCodeRef = std::shared_ptr<const SecStaticCode>;
using SecCodeRef = std::shared_ptr<const SecCode>;
using SecRequirementRef = std::shared_ptr<const SecRequirement>;

// The guest attribute that names a process by its audit token (data, 32 bytes).
inline constexpr std::string_view kSecGuestAttributeAudit = "audit";

// Keys of the signing-information dictionary.
inline constexpr std::string_view kSecCodeInfoIdentifier = "identifier";             // text
inline constexpr std::string_view kSecCodeInfoTeamIdentifier = "teamid";             // text
inline constexpr std::string_view kSecCodeInfoMainExecutable = "main-executable";    // file URL
inline constexpr std::string_view kSecCodeInfoPlatformIdentifier = "platform-identifier";  // number
inline constexpr std::string_view kSecCodeInfoEntitlementsDict = "entitlements-dict";      // dict

// Property lists have no URL type, so a file URL travels as its text: "file://" and the
// percent-encoded absolute path.
std::string fileURLStringForPath(const std::string& path);
// The path of a file URL value as well-formed text (ill-formed escaped bytes read as U+FFFD);
// nothing when the value is not such a text.
std::optional<std::string> pathFromFileURL(const PropertyList& value);

// A file, or a bundle folder standing for the main executable its Info.plist names
// (X/Contents/MacOS/<CFBundleExecutable>). The code's path is absolute.
OSStatus SecStaticCodeCreateWithPath(const std::string& path, SecCSFlags flags,
                                     SecStaticCodeRef& staticCode);
// 0 when the signature is intact (and satisfies `requirement`, when one is given).
OSStatus SecStaticCodeCheckValidity(const SecStaticCodeRef& staticCode, SecCSFlags flags,
                                    const SecRequirementRef& requirement);
OSStatus SecCodeCopySelf(SecCSFlags flags, SecCodeRef& self);
OSStatus SecCodeCopyStaticCode(const SecCodeRef& code, SecCSFlags flags,
                               SecStaticCodeRef& staticCode);
// `host` must be null (the root of code hosting); `attributes` a dictionary whose only entry is
// kSecGuestAttributeAudit. errSecCSNoSuchCode when the token's process has gone or its process
// ID now belongs to another process.
OSStatus SecCodeCopyGuestWithAttributes(const SecCodeRef& host, const PropertyList& attributes,
                                        SecCSFlags flags, SecCodeRef& guest);
OSStatus SecCodeCheckValidity(const SecCodeRef& code, SecCSFlags flags,
                              const SecRequirementRef& requirement);
// The main executable always, whatever state the signature is in (only a file that is not a
// regular file has no information); the identifier when the signature records one; team and
// platform identifier with kSecCSSigningInformation; entitlements with
// kSecCSRequirementInformation. What the signature records is reported even when it does not
// verify; whether it does is the validity check's answer.
OSStatus SecCodeCopySigningInformation(const SecStaticCodeRef& code, SecCSFlags flags,
                                       std::optional<PropertyList>& information);
// errSecCSReqInvalid for text outside the requirement language.
OSStatus SecRequirementCreateWithString(const std::string& text, SecCSFlags flags,
                                        SecRequirementRef& requirement);

}  // namespace platform

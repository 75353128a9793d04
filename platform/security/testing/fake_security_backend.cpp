/*
 * Each call bumps the shared counter and answers from the Code records that file(), self() and
 * guest() create. The refs handed out are FakeStaticCode or FakeCode objects holding a pointer to
 * their record. Later calls, such as the validity checks and SecCodeCopySigningInformation,
 * recover that record by downcasting the ref, and a ref this fake did not make yields
 * errSecCSInvalidObjectRef. Records sit in unique_ptr slots, so their addresses stay fixed as the
 * maps grow, but refs must not outlive the backend. The SigningInformation setters fill a
 * dictionary under the real info keys, replacing any earlier value.
 */
#include "platform/security/testing/fake_security_backend.h"

namespace platform::testing {
namespace {

// A static-code ref that remembers which Code record it came from. The pointer is borrowed from
// the backend's tables.
class FakeStaticCode final : public SecStaticCode {
 public:
  FakeStaticCode(std::string path, const FakeSecurityBackend::Code* code)
      : SecStaticCode(std::move(path)), code_(code) {}
  const FakeSecurityBackend::Code* code() const { return code_; }

 private:
  const FakeSecurityBackend::Code* code_;
};

class FakeCode final : public SecCode {
 public:
  FakeCode(std::string path, const FakeSecurityBackend::Code* code)
      : SecCode(std::move(path)), code_(code) {}
  const FakeSecurityBackend::Code* code() const { return code_; }

 private:
  const FakeSecurityBackend::Code* code_;
};

// Returns null when the ref is empty (dynamic_cast of a null pointer gives null) or has another
// concrete type, so foreign refs are rejected rather than misread.
template <typename Fake, typename Ref>
const FakeSecurityBackend::Code* codeOf(const Ref& ref) {
  const auto* fake = dynamic_cast<const Fake*>(ref.get());
  return fake != nullptr ? fake->code() : nullptr;
}

// Used by both validity calls, in this order: a bad ref, then the configured validity, then an
// exact text match of the requirement. Example: with validity 0 and "anchor apple" missing from
// satisfiedRequirements, the result is errSecCSReqFailed. With a null requirement and validity 0,
// the result is 0.
OSStatus check(const FakeSecurityBackend::Code* code, const SecRequirementRef& requirement) {
  if (code == nullptr) return errSecCSInvalidObjectRef;
  if (code->validity != errSecSuccess || !requirement) return code->validity;
  return code->satisfiedRequirements.contains(requirement->text()) ? errSecSuccess
                                                                   : errSecCSReqFailed;
}

}  // namespace

// operator[] creates an empty slot on first use. Later calls with the same path return the same
// record, so a test can configure it in several steps.
FakeSecurityBackend::Code& FakeSecurityBackend::file(const std::string& path) {
  auto& slot = files_[path];
  if (!slot) slot = std::make_unique<Code>();
  return *slot;
}

FakeSecurityBackend::Code& FakeSecurityBackend::self() { return *self_; }

// Calling again with the same token overwrites status and path but keeps the existing Code record
// and its settings.
FakeSecurityBackend::Code& FakeSecurityBackend::guest(const std::vector<std::uint8_t>& token,
                                                      const std::string& path, OSStatus status) {
  Guest& g = guests_[token];
  g.status = status;
  g.path = path;
  if (!g.code) g.code = std::make_unique<Code>();
  return *g.code;
}

OSStatus FakeSecurityBackend::SecStaticCodeCreateWithPath(const std::string& path, SecCSFlags,
                                                          SecStaticCodeRef& staticCode) {
  ++calls_;
  const auto found = files_.find(path);
  // Only paths registered through file() exist. Every call here ignores its flags.
  if (found == files_.end()) return errSecCSStaticCodeNotFound;
  staticCode = std::make_shared<const FakeStaticCode>(path, found->second.get());
  return errSecSuccess;
}

OSStatus FakeSecurityBackend::SecStaticCodeCheckValidity(const SecStaticCodeRef& staticCode,
                                                         SecCSFlags,
                                                         const SecRequirementRef& requirement) {
  ++calls_;
  return check(codeOf<FakeStaticCode>(staticCode), requirement);
}

OSStatus FakeSecurityBackend::SecCodeCopySelf(SecCSFlags, SecCodeRef& self) {
  ++calls_;
  // A failing selfStatus leaves `self` untouched.
  if (selfStatus != errSecSuccess) return selfStatus;
  self = std::make_shared<const FakeCode>(selfPath, self_.get());
  return errSecSuccess;
}

OSStatus FakeSecurityBackend::SecCodeCopyStaticCode(const SecCodeRef& code, SecCSFlags,
                                                    SecStaticCodeRef& staticCode) {
  ++calls_;
  const Code* running = codeOf<FakeCode>(code);
  if (running == nullptr) return errSecCSInvalidObjectRef;
  if (running->copyStaticCodeStatus != errSecSuccess) return running->copyStaticCodeStatus;
  // The static code shares the running code's record and path, so it reports that code's validity
  // and signing information.
  staticCode = std::make_shared<const FakeStaticCode>(code->path(), running);
  return errSecSuccess;
}

OSStatus FakeSecurityBackend::SecCodeCopyGuestWithAttributes(const SecCodeRef&,
                                                             const PropertyList& attributes,
                                                             SecCSFlags, SecCodeRef& guest) {
  ++calls_;
  // Only the audit attribute is read. A missing key or a non-data value is reported as unsupported
  // before any look-up.
  const PropertyList* audit = attributes.objectForKey(kSecGuestAttributeAudit);
  const PropertyList::Data* token = audit != nullptr ? audit->dataValue() : nullptr;
  if (token == nullptr) return errSecCSUnsupportedGuestAttributes;
  // The match is on the exact byte vector, so a token of another length, or with any byte
  // different, is unknown.
  const auto found = guests_.find(*token);
  if (found == guests_.end()) return errSecCSNoSuchCode;
  if (found->second.status != errSecSuccess) return found->second.status;
  guest = std::make_shared<const FakeCode>(found->second.path, found->second.code.get());
  return errSecSuccess;
}

OSStatus FakeSecurityBackend::SecCodeCheckValidity(const SecCodeRef& code, SecCSFlags,
                                                   const SecRequirementRef& requirement) {
  ++calls_;
  return check(codeOf<FakeCode>(code), requirement);
}

OSStatus FakeSecurityBackend::SecCodeCopySigningInformation(
    const SecStaticCodeRef& staticCode, SecCSFlags, std::optional<PropertyList>& information) {
  ++calls_;
  const Code* code = codeOf<FakeStaticCode>(staticCode);
  if (code == nullptr) return errSecCSInvalidObjectRef;
  if (code->signingInformationStatus != errSecSuccess) return code->signingInformationStatus;
  // When no signing information was configured, the call still succeeds and leaves `information`
  // empty.
  information = code->signingInformation;
  return errSecSuccess;
}

OSStatus FakeSecurityBackend::SecRequirementCreateWithString(const std::string& text, SecCSFlags,
                                                             SecRequirementRef& requirement) {
  ++calls_;
  // An override skips the parser. On 0 it builds a requirement with the text but no clauses, which
  // check() still matches by text. On any other value nothing is stored.
  if (requirementStatus) {
    if (*requirementStatus == errSecSuccess) {
      requirement = std::make_shared<const SecRequirement>(text, std::vector<RequirementClause>{});
    }
    return *requirementStatus;
  }
  auto clauses = parseRequirement(text);
  // Text the parser rejects gives errSecCSReqInvalid.
  if (!clauses) return errSecCSReqInvalid;
  requirement = std::make_shared<const SecRequirement>(text, std::move(*clauses));
  return errSecSuccess;
}

SigningInformation& SigningInformation::identifier(std::string value) {
  // insert_or_assign lets a later call replace an earlier value for the same key.
  entries_.insert_or_assign(std::string(kSecCodeInfoIdentifier), PropertyList::string(std::move(value)));
  return *this;
}

SigningInformation& SigningInformation::teamIdentifier(std::string value) {
  entries_.insert_or_assign(std::string(kSecCodeInfoTeamIdentifier),
                            PropertyList::string(std::move(value)));
  return *this;
}

SigningInformation& SigningInformation::mainExecutable(const std::string& path) {
  entries_.insert_or_assign(std::string(kSecCodeInfoMainExecutable),
                            PropertyList::string(fileURLStringForPath(path)));
  return *this;
}

SigningInformation& SigningInformation::platformIdentifier(std::int64_t value) {
  entries_.insert_or_assign(std::string(kSecCodeInfoPlatformIdentifier), PropertyList::integer(value));
  return *this;
}

SigningInformation& SigningInformation::entitlements(PropertyList value) {
  entries_.insert_or_assign(std::string(kSecCodeInfoEntitlementsDict), std::move(value));
  return *this;
}

}  // namespace platform::testing

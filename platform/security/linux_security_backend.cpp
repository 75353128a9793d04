/*
 * Implements the code-signing calls for Linux on top of FileSignatureCache. Each static or running
 * code object holds one shared descriptor, opened when the object is made. Every later check and
 * information call reads through it, so all of them see the same file even after its path is
 * reused. checkFile turns the cached facts into one status by judging, in order, the signature's
 * form, the program hash, the CMS and last the requirement. A guest is found from an audit token,
 * and a pidfd is held so that the process examined is the one the token names.
 */
#include "platform/security/linux_security_backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/foundation/ns_bundle.h"
#include "platform/foundation/unicode_text.h"
#include "platform/foundation/unique_fd.h"
#include "platform/security/embedded_signature.h"
#include "platform/system/audit_token.h"
#include "platform/system/libproc.h"

namespace platform {
namespace {

using SharedFile = std::shared_ptr<const UniqueFd>;

// Static code as this backend makes it: the resolved path plus the open file, shared with any code
// object copied from it.
class LinuxStaticCode final : public SecStaticCode {
 public:
  LinuxStaticCode(std::string path, SharedFile file)
      : SecStaticCode(std::move(path)), file_(std::move(file)) {}
  int fd() const { return file_->get(); }
  const SharedFile& file() const { return file_; }

 private:
  SharedFile file_;
};

// Running code: its path and an open descriptor to the process's executable, taken when the object
// is made.
class LinuxCode final : public SecCode {
 public:
  LinuxCode(std::string path, SharedFile file) : SecCode(std::move(path)), file_(std::move(file)) {}
  int fd() const { return file_->get(); }
  const SharedFile& file() const { return file_; }

 private:
  SharedFile file_;
};

// Non-blocking, so that a FIFO at the path cannot stall the caller; only regular files are read.
SharedFile openReadOnly(const std::string& path) {
  // Retries when a signal interrupts the open; any other failure gives no file, which the caller
  // reports as code not found.
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  // Shared ownership keeps the descriptor open for as long as any code object copied from this one
  // lives.
  return std::make_shared<const UniqueFd>(fd);
}


// The file that code at `path` is read from: the path itself, absolute, or for a bundle folder the
// main executable its Info.plist names. Nothing for a folder that is not such a bundle.
std::optional<std::string> codeFileFor(const std::string& path) {
  std::error_code error;
  // A relative path is resolved against the working directory now, so the recorded path keeps its
  // meaning if the directory changes later.
  const std::string absolute = std::filesystem::absolute(path, error).string();
  if (error) return std::nullopt;
  // A failed directory test also returns the path as it is; the open that follows decides whether
  // it exists.
  if (!std::filesystem::is_directory(absolute, error)) return absolute;
  const auto executable =
      NSBundle::bundleWithPath(absolute)->objectForInfoDictionaryKey("CFBundleExecutable");
  const std::string* name = executable ? executable->stringValue() : nullptr;
  // Names that contain a slash, and "." and "..", are refused, so the executable cannot lie
  // outside this bundle's Contents/MacOS.
  if (name == nullptr || name->empty() || name->find('/') != std::string::npos || *name == "." ||
      *name == "..") {
    return std::nullopt;
  }
  // For example, /x/Velk.app whose CFBundleExecutable is velk gives
  // /x/Velk.app/Contents/MacOS/velk.
  return absolute + "/Contents/MacOS/" + *name;
}

// Null for a null reference or for code made by another backend; callers turn that into
// errSecCSInvalidObjectRef.
const LinuxStaticCode* asLinux(const SecStaticCodeRef& code) {
  return dynamic_cast<const LinuxStaticCode*>(code.get());
}
const LinuxCode* asLinux(const SecCodeRef& code) {
  return dynamic_cast<const LinuxCode*>(code.get());
}

}  // namespace

// anchors_ is declared before files_, so it is built first and the cache's reference points at
// this backend's own copy.
LinuxSecurityBackend::LinuxSecurityBackend(TrustAnchors anchors)
    : anchors_(std::move(anchors)), files_(anchors_) {}

std::uint64_t LinuxSecurityBackend::programHashes() const { return files_.programHashes(); }

// Without the program bytes (kSecCSDoNotValidateExecutable) everything else is checked: a check
// that costs no more than the signature's own size.
OSStatus LinuxSecurityBackend::checkFile(int fd, SecCSFlags flags,
                                         const SecRequirementRef& requirement) {
  // Only this flag is consulted; other flags, such as kSecCSDoNotValidateResources, change nothing
  // here.
  const bool programBytes = (flags & kSecCSDoNotValidateExecutable) == 0;
  // Chains to the anchors are learned only when the requirement has an anchor clause.
  const bool anchorsNeeded = requirement && requirementNeedsAnchors(requirement->clauses());
  const auto learned =
      files_.factsFor(fd, {.programHash = programBytes, .anchorChains = anchorsNeeded});
  if (learned.status != errSecSuccess) return learned.status;
  const FileSignatureFacts& facts = *learned.facts;
  const RecordedSignature& s = *facts.recorded;
  // An unsigned or malformed signature stops the check here, before any hash or requirement is
  // weighed.
  if (s.status != errSecSuccess) return s.status;
  // An unset result counts as failure; factsFor sets it whenever a hash is asked for and the
  // signature is readable.
  if (programBytes && !facts.programIntact.value_or(false)) return errSecCSSignatureFailed;
  // A CMS that did not parse or verify is reported only once the program bytes are found intact.
  if (s.cmsStatus != errSecSuccess) return s.cmsStatus;
  if (requirement) {
    // Without a signer, as for ad-hoc code, no chains were learned, so both anchors count as not
    // reached.
    const AnchorChains chains = facts.chains.value_or(AnchorChains{});
    const SignatureFacts offered{s.codeDirectory.identifier, s.team, chains.platform,
                                 chains.developer};
    // The requirement is judged on every call from the cached facts: the facts are cached, the
    // verdict never is.
    if (!requirementSatisfied(requirement->clauses(), offered)) return errSecCSReqFailed;
  }
  return errSecSuccess;
}

OSStatus LinuxSecurityBackend::SecStaticCodeCreateWithPath(const std::string& path, SecCSFlags,
                                                           SecStaticCodeRef& staticCode) {
  // The code object records the resolved executable, not the bundle folder passed in.
  const auto codeFile = codeFileFor(path);
  // Opened now, so later checks read this file even if something else is put at the path
  // afterwards.
  SharedFile file = codeFile ? openReadOnly(*codeFile) : nullptr;
  if (!file) return errSecCSStaticCodeNotFound;
  staticCode = std::make_shared<const LinuxStaticCode>(*codeFile, std::move(file));
  return errSecSuccess;
}

OSStatus LinuxSecurityBackend::SecStaticCodeCheckValidity(const SecStaticCodeRef& staticCode,
                                                          SecCSFlags flags,
                                                          const SecRequirementRef& requirement) {
  const LinuxStaticCode* code = asLinux(staticCode);
  if (code == nullptr) return errSecCSInvalidObjectRef;
  // The caller's flags are passed on, so kSecCSDoNotValidateExecutable can leave out the hash
  // here.
  return checkFile(code->fd(), flags, requirement);
}

OSStatus LinuxSecurityBackend::SecCodeCopySelf(SecCSFlags, SecCodeRef& self) {
  auto executable = openProcessExecutable(::getpid(), O_RDONLY | O_NONBLOCK);
  if (!executable) return errSecCSInternalError;
  self = std::make_shared<const LinuxCode>(
      std::move(executable->path), std::make_shared<const UniqueFd>(std::move(executable->file)));
  return errSecSuccess;
}

OSStatus LinuxSecurityBackend::SecCodeCopyStaticCode(const SecCodeRef& code, SecCSFlags,
                                                     SecStaticCodeRef& staticCode) {
  const LinuxCode* running = asLinux(code);
  if (running == nullptr) return errSecCSInvalidObjectRef;
  // Shares the running code's descriptor, so the static code checks the image the process runs,
  // not whatever is now at its path.
  staticCode = std::make_shared<const LinuxStaticCode>(running->path(), running->file());
  return errSecSuccess;
}

OSStatus LinuxSecurityBackend::SecCodeCopyGuestWithAttributes(const SecCodeRef& host,
                                                              const PropertyList& attributes,
                                                              SecCSFlags, SecCodeRef& guest) {
  // Only the root host is served: any given host gives errSecCSNotAHost before the attributes are
  // looked at.
  if (host) return errSecCSNotAHost;
  const PropertyList::Dictionary* entries = attributes.dictionaryValue();
  if (entries == nullptr) return errSecCSInvalidAttributeValues;
  // Every key must be the audit attribute; a single extra key fails the whole call.
  for (const auto& [key, value] : *entries) {
    if (key != kSecGuestAttributeAudit) return errSecCSUnsupportedGuestAttributes;
  }
  const PropertyList* audit = attributes.objectForKey(kSecGuestAttributeAudit);
  // An empty dictionary gets this far with no audit entry.
  if (audit == nullptr) return errSecCSUnsupportedGuestAttributes;
  const PropertyList::Data* bytes = audit->dataValue();
  // A value that is not data, or bytes that do not form a token, give no token.
  const auto token = bytes != nullptr ? auditTokenFromBytes(*bytes) : std::nullopt;
  if (!token) return errSecCSInvalidAttributeValues;
  // The pidfd pins the process: while it has not exited, its process ID names it and no other,
  // so what /proc says below is about the process the token was made for.
  const auto pidfd = LibProc::system().pidfdForAuditToken(*token);
  if (!pidfd) return errSecCSNoSuchCode;
  auto executable = openProcessExecutable(audit_token_to_pid(*token), O_RDONLY | O_NONBLOCK);
  // Checked after the executable is opened: if the process had exited first, its ID could name
  // another process whose file was opened.
  if (!executable || pidfdExited(pidfd->get())) return errSecCSNoSuchCode;
  guest = std::make_shared<const LinuxCode>(
      std::move(executable->path), std::make_shared<const UniqueFd>(std::move(executable->file)));
  return errSecSuccess;
}

OSStatus LinuxSecurityBackend::SecCodeCheckValidity(const SecCodeRef& code, SecCSFlags,
                                                    const SecRequirementRef& requirement) {
  const LinuxCode* running = asLinux(code);
  if (running == nullptr) return errSecCSInvalidObjectRef;
  // Running code is always checked with its program bytes, whatever flags the caller passes.
  return checkFile(running->fd(), kSecCSDefaultFlags, requirement);
}

OSStatus LinuxSecurityBackend::SecCodeCopySigningInformation(
    const SecStaticCodeRef& staticCode, SecCSFlags flags, std::optional<PropertyList>& information) {
  const LinuxStaticCode* code = asLinux(staticCode);
  if (code == nullptr) return errSecCSInvalidObjectRef;
  PropertyList::Dictionary info;
  // The main executable goes in first and stays in every outcome except a file that is not code.
  info.emplace(kSecCodeInfoMainExecutable,
               PropertyList::string(fileURLStringForPath(code->path())));
  // Only a file that is not code at all has no information. Whatever state its signature is
  // in, code names its main executable, so that a damaged signature cannot hide the path;
  // the validity check is what tells the damage.
  const auto learned = files_.factsFor(code->fd(), {});
  // A regular file whose signature could not be read still gets an answer that names its main
  // executable; only a non-regular file, such as a FIFO or a device, fails.
  if (learned.status != errSecSuccess && !fileIdentityOf(code->fd())) return learned.status;
  const RecordedSignature* s = learned.facts ? learned.facts->recorded.get() : nullptr;
  // Unsigned or malformed: only the main executable is reported.
  if (s != nullptr && s->status == errSecSuccess) {
    // The signing tool writes any bytes; the texts handed out are well-formed.
    info.emplace(kSecCodeInfoIdentifier,
                 PropertyList::string(decodeUTF8Replacing(s->codeDirectory.identifier)));
    // The team and the platform identifier are given only with kSecCSSigningInformation.
    if (flags & kSecCSSigningInformation) {
      if (s->team) {
        info.emplace(kSecCodeInfoTeamIdentifier,
                     PropertyList::string(decodeUTF8Replacing(*s->team)));
      }
      if (s->codeDirectory.platformIdentifier) {
        info.emplace(kSecCodeInfoPlatformIdentifier,
                     PropertyList::integer(*s->codeDirectory.platformIdentifier));
      }
    }
    // Entitlements are given only with kSecCSRequirementInformation, and only when the directory
    // holds some.
    if ((flags & kSecCSRequirementInformation) && !s->codeDirectory.entitlements.empty()) {
      auto entitlements =
          NSPropertyListSerialization::propertyListWithData(s->codeDirectory.entitlements, nullptr);
      // Bytes that do not parse, or that parse to anything but a dictionary, are left out without
      // failing the call.
      if (entitlements && entitlements->dictionaryValue() != nullptr) {
        info.emplace(kSecCodeInfoEntitlementsDict, std::move(*entitlements));
      }
    }
  }
  information = PropertyList::dictionary(std::move(info));
  return errSecSuccess;
}

OSStatus LinuxSecurityBackend::SecRequirementCreateWithString(const std::string& text, SecCSFlags,
                                                              SecRequirementRef& requirement) {
  // Parsed once here; every check that uses this requirement reuses the clauses.
  auto clauses = parseRequirement(text);
  if (!clauses) return errSecCSReqInvalid;
  requirement = std::make_shared<const SecRequirement>(text, std::move(*clauses));
  return errSecSuccess;
}

}  // namespace platform

/*
 * Describes one executable by stat-ing its path, then reusing cached facts when the file identity
 * matches. Otherwise it gathers the signature through a second, separately cached lookup, the
 * set-user-ID bit from the same stat, and the quarantine attribute. Reading a signature makes a
 * static code object and checks its validity without resources. A fixed table maps the result to
 * trusted, unsigned or invalid, and the code gives up when the result is outside that table. For
 * signed code, the signing information supplies the identifier, team, platform-binary flag and
 * entitlement keys. Both caches are keyed by path text and emptied whole at the size limit.
 */
#include "inventory/executable_inspector.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "platform/foundation/property_list.h"
#include "platform/security/code_signing.h"

namespace velk::inventory {
namespace {

// quarantined() passes a null buffer of size 0, so only the attribute's presence is tested and
// never its value.
constexpr const char* kQuarantineAttribute = "com.apple.quarantine";
// Compiled by anchorAppleRequirement and checked only for intact signatures that record no
// platform identifier.
constexpr const char* kAnchorAppleRequirementText = "anchor apple";

// What a validity check result says of the signature.
enum class ValidityVerdict {
  kTrusted,   // intact: read the signing information
  kUnsigned,  // no signature: nothing more to read
  kInvalid,   // signed but broken: still read what the signature records
};

struct ValidityOutcome {
  platform::OSStatus status;
  ValidityVerdict verdict;
};

// Results outside this table say nothing of the signature itself (the file could not be read,
// the format is unknown, ...): such code gets no signature at all.
constexpr std::array<ValidityOutcome, 13> kValidityOutcomes = {{
    {platform::errSecSuccess, ValidityVerdict::kTrusted},
    {platform::errSecCSUnsigned, ValidityVerdict::kUnsigned},
    {platform::errSecCSSignatureFailed, ValidityVerdict::kInvalid},
    {platform::errSecCSSignatureInvalid, ValidityVerdict::kInvalid},
    {platform::errSecCSBadResource, ValidityVerdict::kInvalid},
    {platform::errSecCSResourcesInvalid, ValidityVerdict::kInvalid},
    {platform::errSecCSResourcesNotFound, ValidityVerdict::kInvalid},
    {platform::errSecCSResourcesNotSealed, ValidityVerdict::kInvalid},
    {platform::errSecCSBadMainExecutable, ValidityVerdict::kInvalid},
    {platform::errSecCSInfoPlistFailed, ValidityVerdict::kInvalid},
    {platform::errSecCSReqFailed, ValidityVerdict::kInvalid},
    {platform::errSecCSUnsealedAppRoot, ValidityVerdict::kInvalid},
    {platform::errSecCSBadNestedCode, ValidityVerdict::kInvalid},
}};

// This is a linear search over the table. A status with no row gives nothing, and
// readCodeSignature then returns no signature at all, so such results are not guessed as unsigned
// or invalid.
std::optional<ValidityVerdict> verdictFor(platform::OSStatus status) {
  const auto* it = std::find_if(kValidityOutcomes.begin(), kValidityOutcomes.end(),
                                [&](const ValidityOutcome& row) { return row.status == status; });
  if (it == kValidityOutcomes.end()) return std::nullopt;
  return it->verdict;
}

// Compiled once for the process; null when compilation fails, and then nothing counts as a
// platform binary by this test.
const platform::SecRequirementRef& anchorAppleRequirement() {
  // The lambda runs once per process. If compilation fails, every later call gets the same null
  // reference and compilation is never retried.
  static const platform::SecRequirementRef requirement = [] {
    platform::SecRequirementRef compiled;
    if (platform::SecRequirementCreateWithString(kAnchorAppleRequirementText,
                                                 platform::kSecCSDefaultFlags,
                                                 compiled) != platform::errSecSuccess) {
      return platform::SecRequirementRef();
    }
    return compiled;
  }();
  return requirement;
}

// The returned pointer points into `information` and is valid only while it lives. It is null when
// the key is absent or its value is not a string, so an integer identifier leaves the field unset.
const std::string* stringEntry(const platform::PropertyList& information, std::string_view key) {
  const platform::PropertyList* value = information.objectForKey(key);
  return value == nullptr ? nullptr : value->stringValue();
}

// A number (integer or real) whose integer value is not 0.
bool isNonZeroNumber(const platform::PropertyList* value) {
  if (value == nullptr) return false;
  if (const std::optional<std::int64_t> integer = value->integerValue()) return *integer != 0;
  // For a real value, only the integer part counts: 0.5 gives false, while 2.0 and -1.5 give true.
  if (const std::optional<double> real = value->realValue()) return std::fabs(*real) >= 1.0;
  return false;
}

// Nanoseconds are compared too, so two changes within one second still differ in identity.
bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

template <typename Map, typename Value>
void storeBounded(Map& cache, const std::string& key, Value value) {
  // The size check comes before insertion, even when the key is already present. A full cache
  // therefore drops to one entry, the one just stored.
  if (cache.size() >= ExecutableInspector::kMaxCacheEntries) cache.clear();
  cache.insert_or_assign(key, std::move(value));
}

}  // namespace

bool operator==(const ExecutableInspector::FileIdentity& a,
                const ExecutableInspector::FileIdentity& b) {
  // All five fields must match. A permission change moves only the status-change time, yet it
  // still invalidates the entry.
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         sameTime(a.modified, b.modified) && sameTime(a.changed, b.changed);
}

ExecutableInspector::ExecutableInspector(const platform::PosixFiles& files) : files_(files) {}

v1::ExecutableFacts ExecutableInspector::facts(const std::string& path) {
  v1::ExecutableFacts result;
  result.set_path(path);
  // Relative paths are rejected before any stat, so nothing is cached and no signature is read for
  // them.
  if (!path.starts_with('/')) return result;
  const auto identity = statFileIdentity(path);
  if (!identity) return result;

  const auto cached = factsCache_.find(path);
  if (cached != factsCache_.end() && cached->second.first == identity->first) {
    return cached->second.second;
  }

  // This goes through the signature cache, which stats the path again. That cache may still hold a
  // valid entry after the facts cache was emptied, or after cachedSignature was called directly.
  if (std::optional<v1::CodeSignature> signature = cachedSignature(path)) {
    *result.mutable_signature() = std::move(*signature);
  }
  // The mode comes from the same stat as the identity; a mode of 04755 yields true.
  result.set_set_user_id((identity->second & S_ISUID) != 0);
  // This stays unset when getxattr fails for any reason other than ENOATTR.
  if (const std::optional<bool> mark = quarantined(path)) result.set_quarantined(*mark);

  // The stored identity is the one taken before the reads. If the file changes during them, the
  // next call's stat differs and the facts are read again.
  storeBounded(factsCache_, path, std::make_pair(identity->first, result));
  return result;
}

std::optional<v1::CodeSignature> ExecutableInspector::cachedSignature(const std::string& path) {
  const auto identity = statFileIdentity(path);
  // When stat fails there is no identity to key on, so the signature is read and not stored.
  if (!identity) return readCodeSignature(path);
  const auto cached = signatureCache_.find(path);
  if (cached != signatureCache_.end() && cached->second.first == identity->first) {
    return cached->second.second;
  }
  std::optional<v1::CodeSignature> signature = readCodeSignature(path);
  // No signature is cached too, so a file whose check said nothing is not re-read until its
  // identity changes.
  storeBounded(signatureCache_, path, std::make_pair(identity->first, signature));
  return signature;
}

std::optional<v1::CodeSignature> ExecutableInspector::readCodeSignature(const std::string& path) {
  platform::SecStaticCodeRef code;
  if (platform::SecStaticCodeCreateWithPath(path, platform::kSecCSDefaultFlags, code) !=
          platform::errSecSuccess ||
      !code) {
    return std::nullopt;
  }

  v1::CodeSignature signature;
  // Resources are not validated and no requirement is given. Only the code's own signature is
  // judged here, which keeps the check cheaper.
  const platform::OSStatus validity =
      platform::SecStaticCodeCheckValidity(code, platform::kSecCSDoNotValidateResources, nullptr);
  const std::optional<ValidityVerdict> verdict = verdictFor(validity);
  if (!verdict) return std::nullopt;
  switch (*verdict) {
    // An unsigned result returns before any signing information is asked for, so the signature
    // carries only its status.
    case ValidityVerdict::kUnsigned:
      signature.set_status(v1::SIGNING_STATUS_UNSIGNED);
      return signature;
    case ValidityVerdict::kTrusted:
      signature.set_status(v1::SIGNING_STATUS_TRUSTED);
      break;
    // Unlike unsigned, invalid falls through, so a broken signature still reports the identifier,
    // team and entitlements it records.
    case ValidityVerdict::kInvalid:
      signature.set_status(v1::SIGNING_STATUS_INVALID);
      break;
  }

  std::optional<platform::PropertyList> information;
  if (platform::SecCodeCopySigningInformation(
          code, platform::kSecCSSigningInformation | platform::kSecCSRequirementInformation,
          information) != platform::errSecSuccess ||
      !information || information->dictionaryValue() == nullptr) {
    // Failure here leaves a signature with its status alone. The requirement information flag is
    // requested together with the signing information.
    return signature;
  }

  if (const std::string* identifier = stringEntry(*information, platform::kSecCodeInfoIdentifier)) {
    signature.set_signing_identifier(*identifier);
  }
  if (const std::string* team = stringEntry(*information, platform::kSecCodeInfoTeamIdentifier)) {
    signature.set_team_identifier(*team);
  }

  // A non-zero platform identifier decides the flag whatever the validity. Without one, only an
  // intact signature is tested against the anchor, so an invalid one leaves the flag unset.
  if (isNonZeroNumber(information->objectForKey(platform::kSecCodeInfoPlatformIdentifier))) {
    signature.set_is_platform_binary(true);
  } else if (validity == platform::errSecSuccess) {
    const platform::SecRequirementRef& anchorApple = anchorAppleRequirement();
    // This is a second validity check, now against the compiled requirement. A null requirement
    // means false without calling it.
    signature.set_is_platform_binary(
        anchorApple != nullptr &&
        platform::SecStaticCodeCheckValidity(code, platform::kSecCSDoNotValidateResources,
                                             anchorApple) == platform::errSecSuccess);
  }

  if (const platform::PropertyList* entitlements =
          information->objectForKey(platform::kSecCodeInfoEntitlementsDict)) {
    // Entitlement values are dropped; an entitlements entry that is not a dictionary adds no keys.
    if (const platform::PropertyList::Dictionary* keys = entitlements->dictionaryValue()) {
      // The dictionary is ordered by UTF-8 bytes, which is the order of scalar values.
      for (const auto& entry : *keys) signature.add_entitlement_keys(entry.first);
    }
  }
  return signature;
}

std::optional<std::pair<ExecutableInspector::FileIdentity, std::uint16_t>>
ExecutableInspector::statFileIdentity(const std::string& path) const {
  const platform::SysResult<platform::FileStat> status = files_.stat(path);
  if (!status) return std::nullopt;
  const platform::FileStat& stat = *status.value;
  // The mode is narrowed to 16 bits, which still holds the file type, the permission bits and
  // S_ISUID.
  return std::make_pair(FileIdentity{stat.st_dev, stat.st_ino, stat.st_size, stat.st_mtimespec,
                                     stat.st_ctimespec},
                        stat.st_mode);
}

std::optional<bool> ExecutableInspector::quarantined(const std::string& path) const {
  // Position and options are 0. Any success, whatever size it returns, counts as quarantined.
  const platform::SysResult<std::size_t> result =
      files_.getxattr(path, kQuarantineAttribute, nullptr, 0, 0, 0);
  if (result) return true;
  if (result.error == ENOATTR) return false;
  return std::nullopt;
}

}  // namespace velk::inventory

/*
 * Turns a flow's audit token into its process's identity. resolve first checks a per-token cache
 * under lock_; on a miss it calls inspect, which asks the Security framework for the running code
 * behind the token, reads its signing information, and checks its validity and the container
 * application's requirement. libproc then supplies a name and, when the signature gave no path, a
 * path by process ID. The lock covers only cache reads and writes, so two threads may inspect the
 * same token at once, and the later result replaces the earlier.
 */
#include "filter/source_process_resolver.h"

#include <array>
#include <string_view>
#include <utility>

#include "common/code_signing_requirement.h"
#include "platform/dispatch/no_destructor.h"
#include "platform/foundation/property_list.h"
#include "platform/foundation/unicode_text.h"
#include "platform/security/security_status.h"

namespace velk::filter {
namespace {

// Sizes of the buffers handed to proc_pidpath and proc_name.
constexpr std::uint32_t kPathBufferSize = 4096;
constexpr std::uint32_t kNameBufferSize = 64;

// libproc writes a zero-terminated text into a zero-filled buffer and answers its length, or
// below 1 when it has none. Paths are bytes; they become text with every invalid sequence
// replaced, and an empty text is no answer.
template <std::uint32_t kSize, typename Call>
std::optional<std::string> libprocText(Call&& call) {
  std::array<char, kSize> buffer{};
  if (call(buffer.data(), kSize) < 1) return std::nullopt;
  // Up to the first zero byte, and never past the buffer when a backend filled all of it.
  const std::string_view whole(buffer.data(), buffer.size());
  // find gives npos when no zero byte exists, and substr(0, npos) then takes the whole buffer.
  std::string text = platform::decodeUTF8Replacing(whole.substr(0, whole.find('\0')));
  if (text.empty()) return std::nullopt;
  return text;
}

// Nothing when the key is absent or its value is not a string, so a number in place of the
// identifier leaves the field empty.
std::optional<std::string> stringEntry(const platform::PropertyList& information,
                                       std::string_view key) {
  const platform::PropertyList* value = information.objectForKey(key);
  if (value == nullptr || value->stringValue() == nullptr) return std::nullopt;
  return *value->stringValue();
}

}  // namespace

// Function-local static: built on first call, with initialisation guarded by the language.
// NoDestructor leaves it undestroyed at exit, so late callers still find it.
SourceProcessResolver& SourceProcessResolver::shared() {
  static platform::NoDestructor<SourceProcessResolver> resolver;
  return *resolver;
}

SourceProcessResolver::SourceProcessResolver(const platform::LibProc& libproc)
    : logger_(platform::os_log_create("velk-filter", "Identity")), libproc_(libproc) {
  // The status is not examined: a requirement that does not compile stays null, and then no
  // process is taken for the container application.
  if (const std::optional<std::string> text = velk::codeSigningRequirement("velk-app")) {
    platform::SecRequirementCreateWithString(*text, platform::kSecCSDefaultFlags, ownRequirement_);
  }
}

SourceProcessResolver::ResolvedProcess SourceProcessResolver::resolve(
    std::span<const std::uint8_t> token) {
  // The raw token bytes become the map key, so tokens of any length are accepted and compared byte
  // for byte.
  std::string key(reinterpret_cast<const char*>(token.data()), token.size());
  {
    const std::lock_guard guard(lock_);
    if (!processesByToken_.empty()) {
      const auto it = processesByToken_.find(key);
      if (it != processesByToken_.end()) return it->second;
    }
  }
  // Inspection runs without the lock, so slow Security calls do not block other look-ups.
  ResolvedProcess result = inspect(token);
  if (!result.path.signedPath) {
    platform::os_log_debug(logger_, "Could not read the code signature of a flow's process");
  }
  std::unordered_map<std::string, ResolvedProcess> full;  // freed after the lock is released
  {
    const std::lock_guard guard(lock_);
    // At the cap the whole map moves into full, and the new entry starts an empty cache. For
    // example, with 4096 entries the next new token leaves a cache of one.
    if (processesByToken_.size() >= kMaxCachedProcesses) full.swap(processesByToken_);
    processesByToken_.insert_or_assign(std::move(key), result);
  }
  return result;
}

SourceProcessResolver::ResolvedProcess SourceProcessResolver::inspect(
    std::span<const std::uint8_t> token) const {
  ResolvedProcess result;
  const platform::PropertyList attributes = platform::PropertyList::dictionary(
      {{std::string(platform::kSecGuestAttributeAudit),
        platform::PropertyList::data({token.begin(), token.end()})}});
  platform::SecCodeRef guest;
  const platform::OSStatus guestStatus = platform::SecCodeCopyGuestWithAttributes(
      nullptr, attributes, platform::kSecCSDefaultFlags, guest);

  // An unsigned guest is recorded as such. Any other failure or a null guest leaves the status
  // unspecified and skips the signature fields, but the process-ID fallbacks below still run.
  if (guestStatus == platform::errSecCSUnsigned) {
    result.signingStatus = velk::v1::SIGNING_STATUS_UNSIGNED;
  } else if (guestStatus != platform::errSecSuccess || !guest) {
    result.signingStatus = velk::v1::SIGNING_STATUS_UNSPECIFIED;
  } else {
    platform::SecStaticCodeRef staticCode;
    std::optional<platform::PropertyList> information;
    if (platform::SecCodeCopyStaticCode(guest, platform::kSecCSDefaultFlags, staticCode) ==
            platform::errSecSuccess &&
        staticCode) {
      // Its status is not examined: whatever the signature records is used.
      platform::SecCodeCopySigningInformation(staticCode, platform::kSecCSSigningInformation,
                                              information);
    }
    // Path, identifier and team are read only from dictionary-shaped information; otherwise they
    // stay absent.
    if (information && information->dictionaryValue() != nullptr) {
      if (const platform::PropertyList* executable =
              information->objectForKey(platform::kSecCodeInfoMainExecutable)) {
        result.path.signedPath = platform::pathFromFileURL(*executable);
      }
      result.signingIdentifier = stringEntry(*information, platform::kSecCodeInfoIdentifier);
      result.teamIdentifier = stringEntry(*information, platform::kSecCodeInfoTeamIdentifier);
    }

    // Checked without a requirement: success counts as trusted, unsigned as unsigned, and any
    // other status as invalid.
    const platform::OSStatus validity =
        platform::SecCodeCheckValidity(guest, platform::kSecCSDefaultFlags, nullptr);
    if (validity == platform::errSecSuccess) {
      result.signingStatus = velk::v1::SIGNING_STATUS_TRUSTED;
    } else if (validity == platform::errSecCSUnsigned) {
      result.signingStatus = velk::v1::SIGNING_STATUS_UNSIGNED;
    } else {
      result.signingStatus = velk::v1::SIGNING_STATUS_INVALID;
    }
    // The second check is against the compiled requirement; with a null requirement no process is
    // taken for the container application.
    result.isVelk = ownRequirement_ != nullptr &&
                    platform::SecCodeCheckValidity(guest, platform::kSecCSDefaultFlags,
                                                   ownRequirement_) == platform::errSecSuccess;
  }

  const std::optional<pid_t> pid = pidFromAuditToken(token);
  // A token that yields no pid above 0 keeps only the signature results.
  if (!pid) return result;
  // The process table's path is used only when the signature recorded none.
  if (!result.path.signedPath) result.path.byProcessID = executablePathForPID(*pid);
  result.processName = processNameForPID(*pid);
  return result;
}

std::optional<pid_t> SourceProcessResolver::pidFromAuditToken(std::span<const std::uint8_t> token) {
  const std::optional<platform::audit_token_t> auditToken = platform::auditTokenFromBytes(token);
  if (!auditToken) return std::nullopt;
  const pid_t pid = platform::audit_token_to_pid(*auditToken);
  if (pid < 1) return std::nullopt;
  return pid;
}

std::optional<std::string> SourceProcessResolver::executablePathForPID(pid_t pid) const {
  return libprocText<kPathBufferSize>(
      [&](char* buffer, std::uint32_t size) { return libproc_.proc_pidpath(pid, buffer, size); });
}

std::optional<std::string> SourceProcessResolver::processNameForPID(pid_t pid) const {
  return libprocText<kNameBufferSize>(
      [&](char* buffer, std::uint32_t size) { return libproc_.proc_name(pid, buffer, size); });
}

}  // namespace velk::filter

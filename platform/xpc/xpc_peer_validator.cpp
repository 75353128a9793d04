#include "platform/xpc/xpc_peer_validator.h"

#include <sys/stat.h>

#include <atomic>
#include <optional>

#include "platform/dispatch/no_destructor.h"
#include "platform/foundation/property_list.h"
#include "platform/security/code_signing.h"

namespace platform {
namespace {

std::optional<CodeSigningPeerValidator::ExecutableIdentity> executableOf(pid_t pid) {
  struct stat status {};
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  if (::stat(link.c_str(), &status) != 0) return std::nullopt;
  auto nanoseconds = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return CodeSigningPeerValidator::ExecutableIdentity{
      static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
      static_cast<std::uint64_t>(status.st_size), nanoseconds(status.st_mtim),
      nanoseconds(status.st_ctim)};
}

bool checkWithCodeSigning(const audit_token_t& peer, const std::string& requirementText) {
  SecRequirementRef requirement;
  if (SecRequirementCreateWithString(requirementText, kSecCSDefaultFlags, requirement) !=
      errSecSuccess) {
    return false;
  }
  const auto bytes = auditTokenBytes(peer);
  const PropertyList attributes = PropertyList::dictionary(
      {{std::string(kSecGuestAttributeAudit),
        PropertyList::data(PropertyList::Data(bytes.begin(), bytes.end()))}});
  SecCodeRef guest;
  if (SecCodeCopyGuestWithAttributes(nullptr, attributes, kSecCSDefaultFlags, guest) !=
      errSecSuccess) {
    return false;
  }
  return SecCodeCheckValidity(guest, kSecCSDefaultFlags, requirement) == errSecSuccess;
}

std::atomic<XPCPeerValidator*> installed{nullptr};

}  // namespace

CodeSigningPeerValidator::~CodeSigningPeerValidator() { std::lock_guard guard(lock_); }

bool CodeSigningPeerValidator::peerSatisfiesRequirement(const audit_token_t& peer,
                                                        const std::string& requirement) {
  // The file identity is read before the check, so a change during the check is seen next time.
  const auto executable = executableOf(audit_token_to_pid(peer));
  if (!executable) return false;
  Key key{auditTokenBytes(peer), requirement};
  {
    std::lock_guard guard(lock_);
    const auto found = cache_.find(key);
    if (found != cache_.end() && found->second.executable == *executable) {
      return found->second.satisfied;
    }
  }
  const bool satisfied = checkWithCodeSigning(peer, requirement);
  std::lock_guard guard(lock_);
  if (cache_.size() >= kMaxEntries) cache_.clear();
  cache_[std::move(key)] = Entry{*executable, satisfied};
  return satisfied;
}

XPCPeerValidator& installedXPCPeerValidator() {
  if (XPCPeerValidator* validator = installed.load()) return *validator;
  static NoDestructor<CodeSigningPeerValidator> shared;
  return *shared;
}

ScopedXPCPeerValidator::ScopedXPCPeerValidator(XPCPeerValidator& validator)
    : previous_(installed.exchange(&validator)) {}

ScopedXPCPeerValidator::~ScopedXPCPeerValidator() { installed.store(previous_); }

}  // namespace platform

/*
 * Builds the requirement text an XPC peer must meet from this program's own signature. It reads
 * its own code object, then its static code, then its signing information, and takes the team
 * identifier from that. Any step that fails or yields nothing ends with no requirement.
 */
#include "common/code_signing_requirement.h"

#include <algorithm>

#include "platform/security/code_signing.h"

namespace velk {

bool isAllowedPeerIdentifier(std::string_view identifier) {
  return std::find(allowedPeerIdentifiers.begin(), allowedPeerIdentifiers.end(), identifier) !=
         allowedPeerIdentifiers.end();
}

bool isValidTeamIdentifier(std::string_view teamIdentifier) {
  // Bytes outside ASCII fall outside both ranges, so a quote, a blank or an accented letter makes
  // the check fail.
  return std::all_of(teamIdentifier.begin(), teamIdentifier.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
  });
}

std::optional<std::string> codeSigningRequirement(std::string_view identifier) {
  using namespace platform;
  SecCodeRef self;
  if (SecCodeCopySelf(kSecCSDefaultFlags, self) != errSecSuccess || !self) return std::nullopt;
  SecStaticCodeRef staticCode;
  if (SecCodeCopyStaticCode(self, kSecCSDefaultFlags, staticCode) != errSecSuccess || !staticCode) {
    return std::nullopt;
  }
  std::optional<PropertyList> information;
  if (SecCodeCopySigningInformation(staticCode, kSecCSSigningInformation, information) !=
          errSecSuccess ||
      !information || information->dictionaryValue() == nullptr) {
    return std::nullopt;
  }
  const PropertyList* team = information->objectForKey(kSecCodeInfoTeamIdentifier);
  if (team == nullptr || team->stringValue() == nullptr) return std::nullopt;
  const std::string& teamIdentifier = *team->stringValue();
  // The team text is placed between quotes in the requirement, so only digits and capital letters
  // may pass. For team "ABCDE12345" the text ends with leaf[subject.OU] = "ABCDE12345".
  if (teamIdentifier.empty() || !isValidTeamIdentifier(teamIdentifier)) return std::nullopt;
  // The identifier goes in unescaped: only the fixed allowed identifiers get this far.
  if (!isAllowedPeerIdentifier(identifier)) return std::nullopt;
  std::string requirement = "anchor apple generic and identifier \"";
  requirement += identifier;
  requirement += "\" and certificate leaf[subject.OU] = \"";
  requirement += teamIdentifier;
  requirement += "\"";
  return requirement;
}

}  // namespace velk

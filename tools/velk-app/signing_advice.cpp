#include "tools/velk-app/signing_advice.h"

#include <cstdlib>

#include "platform/security/code_signing.h"

namespace velk::tools {
namespace {

constexpr const char* kSignedApp = "build/run/Velk.app/Contents/MacOS/velk-app";
constexpr const char* kSignedHelper =
    "build/run/Velk.app/Contents/XPCServices/velk-inventory.xpc/Contents/MacOS/velk-inventory";

struct Signature {
  bool readable = false;
  std::string identifier;
  std::string team;  // empty: ad hoc or unsigned
  platform::OSStatus anchored = platform::errSecCSUnsigned;  // validity under a developer root
};

Signature signatureOf(const std::string& path) {
  using namespace platform;
  Signature signature;
  SecStaticCodeRef code;
  if (SecStaticCodeCreateWithPath(path, kSecCSDefaultFlags, code) != errSecSuccess) {
    return signature;
  }
  signature.readable = true;
  std::optional<PropertyList> information;
  SecCodeCopySigningInformation(code, kSecCSSigningInformation, information);
  const auto text = [&](std::string_view key) {
    const PropertyList* value = information ? information->objectForKey(key) : nullptr;
    return value != nullptr && value->stringValue() != nullptr ? *value->stringValue()
                                                               : std::string();
  };
  signature.identifier = text(kSecCodeInfoIdentifier);
  signature.team = text(kSecCodeInfoTeamIdentifier);
  SecRequirementRef anchor;
  if (SecRequirementCreateWithString("anchor apple generic", kSecCSDefaultFlags, anchor) ==
      errSecSuccess) {
    signature.anchored = SecStaticCodeCheckValidity(code, kSecCSDefaultFlags, anchor);
  }
  return signature;
}

}  // namespace

std::vector<std::string> signingAdvice(const std::string& app,
                                       const std::optional<std::string>& helper) {
  std::vector<std::string> advice;
  const Signature own = signatureOf(app);
  if (own.team.empty()) {
    advice.push_back("this velk-app (" + app + ") is not signed by a team, and the services serve "
                     "only a velk-app of their own team: run the signed copy that scripts/run.sh "
                     "makes, " + kSignedApp);
  } else if (own.identifier != "velk-app") {
    advice.push_back("this program is signed as \"" + own.identifier +
                     "\"; the services serve only \"velk-app\"");
  }
  if (!own.team.empty() && own.anchored != platform::errSecSuccess) {
    const char* roots = std::getenv("VELK_DEVELOPER_ROOT_CERTS");
    if (roots == nullptr || *roots == '\0') {
      advice.push_back("VELK_DEVELOPER_ROOT_CERTS is not set, so no signature is trusted: export "
                       "it as the developer-root.pem of the identity that signed the programs "
                       "(scripts/run.sh: build/identity/developer-root.pem)");
    } else {
      advice.push_back("the signature of " + app + " does not end at a root in "
                       "VELK_DEVELOPER_ROOT_CERTS (" + roots + "), or the file was changed after "
                       "signing: velk-codesign verify --requirement 'anchor apple generic' " + app +
                       " says which");
    }
  }
  if (helper) {
    const Signature service = signatureOf(*helper);
    if (!service.readable) {
      advice.push_back("there is no readable helper at " + *helper +
                       ": give --helper the signed velk-inventory, e.g. " + kSignedHelper);
    } else if (service.team.empty()) {
      advice.push_back("the helper " + *helper + " is not signed by a team, and such a helper "
                       "serves no one: give --helper the signed velk-inventory, e.g. " +
                       kSignedHelper);
    } else if (!own.team.empty() && service.team != own.team) {
      advice.push_back("the helper is signed by team " + service.team + " and velk-app by team " +
                       own.team + ": the helper serves only its own team");
    }
  }
  return advice;
}

}  // namespace velk::tools

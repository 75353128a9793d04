/*
 * Explains, in sentences that say what to do, why the services would refuse this velk-app.
 * signatureOf reads a file's signature into a Signature (readable, identifier, team, and validity
 * under a developer root); addOwnAdvice turns velk-app's own Signature into advice, and
 * signingAdvice and filterSigningAdvice add the checks of the inventory helper or of velk-filter
 * against it. signingAdvice first looks for a loaded code file owned by the overflow user, which
 * would make the helper's peer check refuse any velk-app. Each function returns a fresh list,
 * empty when nothing was found.
 */
#include "tools/velk-app/signing_advice.h"

#include <link.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/security/code_signing.h"
#include "platform/security/trust_anchors.h"

namespace velk::tools {
namespace {

constexpr const char* kSignedApp = "build/run/Velk.app/Contents/MacOS/velk-app";
constexpr const char* kSignedHelper =
    "build/run/Velk.app/Contents/XPCServices/velk-inventory.xpc/Contents/MacOS/velk-inventory";

// A default Signature, as returned for a file that cannot be read, has readable false, no
// identifier or team, and anchored errSecCSUnsigned.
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
  // On failure the default Signature comes back, so callers test `readable` before trusting the
  // empty team.
  if (SecStaticCodeCreateWithPath(path, kSecCSDefaultFlags, code) != errSecSuccess) {
    return signature;
  }
  signature.readable = true;
  std::optional<PropertyList> information;
  // The status is not checked: without information `text` yields empty strings, which read as
  // unsigned or ad hoc.
  SecCodeCopySigningInformation(code, kSecCSSigningInformation, information);
  const auto text = [&](std::string_view key) {
    const PropertyList* value = information ? information->objectForKey(key) : nullptr;
    return value != nullptr && value->stringValue() != nullptr ? *value->stringValue()
                                                               : std::string();
  };
  signature.identifier = text(kSecCodeInfoIdentifier);
  signature.team = text(kSecCodeInfoTeamIdentifier);
  SecRequirementRef anchor;
  // If the requirement cannot be created, `anchored` keeps errSecCSUnsigned and the file counts as
  // not anchored.
  if (SecRequirementCreateWithString("anchor apple generic", kSecCSDefaultFlags, anchor) ==
      errSecSuccess) {
    signature.anchored = SecStaticCodeCheckValidity(code, kSecCSDefaultFlags, anchor);
  }
  return signature;
}

// A file this process runs code from that shows as nobody's (the overflow user ID), as every file
// of root's does in a user namespace that maps no ID to root: the one scripts/with_stand_ins.sh
// makes for an ordinary user. Nothing when there is none.
std::optional<std::string> codeFileOfNobody() {
  struct Search {
    // 65534 is the value kept when the file gives none; it is compared with each loaded object's
    // owner.
    uid_t nobody = 65534;
    std::optional<std::string> found;
  } search;
  std::ifstream("/proc/sys/kernel/overflowuid") >> search.nobody;
  ::dl_iterate_phdr(
      [](dl_phdr_info* object, std::size_t, void* data) {
        auto& into = *static_cast<Search*>(data);
        // The main executable has no name here; the peer check allows it whoever owns it.
        const char* name = object->dlpi_name;
        struct stat status {};
        // Only absolute names are stat'ed; the main executable's empty name and any relative names
        // are skipped.
        if (name != nullptr && name[0] == '/' && ::stat(name, &status) == 0 &&
            status.st_uid == into.nobody) {
          into.found = name;
          // A non-zero return ends dl_iterate_phdr's walk, so only the first such file is
          // reported.
          return 1;
        }
        return 0;
      },
      &search);
  return search.found;
}

// What is wrong with this velk-app's own signature, or with the roots it is checked against.
void addOwnAdvice(const std::string& app, const Signature& own, std::vector<std::string>& advice) {
  // Unsigned and signed-by-a-team are exclusive here; an unsigned app gets no identifier
  // complaint, since it has no team identifier to go with one.
  if (own.team.empty()) {
    advice.push_back("this velk-app (" + app + ") is not signed by a team, and the services serve "
                     "only a velk-app of their own team: run the signed copy that scripts/run.sh "
                     "makes, " + kSignedApp);
  } else if (own.identifier != "velk-app") {
    advice.push_back("this program is signed as \"" + own.identifier +
                     "\"; the services serve only \"velk-app\"");
  }
  // The root checks below only matter for a team signature that failed to anchor; an unsigned app
  // or one already anchored stops here.
  if (own.team.empty() || own.anchored == platform::errSecSuccess) return;
  const char* roots = std::getenv(platform::kDeveloperRootsSetting);
  if (roots == nullptr || *roots == '\0') {
    advice.push_back("VELK_DEVELOPER_ROOT_CERTS is not set, so no signature is trusted: export "
                     "it as the developer-root.pem of the identity that signed the programs "
                     "(scripts/run.sh: build/identity/developer-root.pem)");
    return;
  }
  std::error_code error;
  // exists() also answers false when it fails, so an unreadable location is reported as no file.
  if (!std::filesystem::exists(roots, error)) {
    advice.push_back("VELK_DEVELOPER_ROOT_CERTS names " + std::string(roots) +
                     ", where there is no file, so no signature is trusted: export it as the "
                     "developer-root.pem of the identity that signed the programs");
  } else if (platform::loadTrustAnchors(std::nullopt, roots).developerRoots.empty()) {
    advice.push_back("VELK_DEVELOPER_ROOT_CERTS names " + std::string(roots) +
                     ", which holds no certificate that can be read (PEM), so no signature is "
                     "trusted");
  } else {
    // The roots load, so either the chain ends elsewhere or the file changed; this code cannot
    // tell which, hence the pointer to velk-codesign verify.
    advice.push_back("the signature of " + app + " does not end at a root in "
                     "VELK_DEVELOPER_ROOT_CERTS (" + roots + "), or the file was changed after "
                     "signing: velk-codesign verify --requirement 'anchor apple generic' " + app +
                     " says which");
  }
}

}  // namespace

std::vector<std::string> signingAdvice(const std::string& app,
                                       const std::optional<std::string>& helper) {
  std::vector<std::string> advice;
  // Checked first and independent of signatures: here even a correctly signed velk-app is refused.
  if (const auto library = codeFileOfNobody()) {
    advice.push_back(
        "root's files belong to nobody here (" + *library + " among them), as they do in the "
        "user namespace that scripts/with_stand_ins.sh makes for an ordinary user; the helper's "
        "peer check lets velk-app run code only from files that root alone can change, so it "
        "refuses every velk-app here: place the stand-ins as root (see the README)");
  }
  const Signature own = signatureOf(app);
  addOwnAdvice(app, own, advice);
  if (helper) {
    const Signature service = signatureOf(*helper);
    // For the helper, unlike the filter, an unreadable file is itself advice, since velk-app
    // starts the helper from this path.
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

std::vector<std::string> filterSigningAdvice(const std::string& app,
                                             const std::optional<std::string>& filter) {
  std::vector<std::string> advice;
  const Signature own = signatureOf(app);
  addOwnAdvice(app, own, advice);
  // Without a located filter executable only velk-app's own signature is checked.
  if (!filter) return advice;
  const Signature service = signatureOf(*filter);
  // Unlike the helper, an unreadable filter executable yields no advice, because its path was only
  // found and not chosen by the user.
  if (service.readable && service.team.empty()) {
    advice.push_back("velk-filter (" + *filter + ") is not signed by a team, so it serves no "
                     "application (its log says so)");
  } else if (service.readable && !own.team.empty() && service.team != own.team) {
    advice.push_back("velk-filter (" + *filter + ") is signed by team " + service.team +
                     " and this velk-app by team " + own.team + ": the filter serves only a "
                     "velk-app of its own team; sign velk-app with the identity that signed it");
  }
  return advice;
}

}  // namespace velk::tools

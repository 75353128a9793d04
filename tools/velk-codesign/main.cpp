// velk-codesign: signs executables for the code-signing stand-in, verifies them, shows what their
// signatures record, and creates a development identity to sign with.

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/code_signing_requirement.h"
#include "platform/foundation/unique_fd.h"
#include "platform/security/certificate_issuer.h"
#include "platform/security/code_signer.h"
#include "platform/security/code_signing.h"
#include "platform/security/embedded_signature.h"

namespace {

using namespace platform;

// Printed whole after any misuse, with exit status 2, and on standard output for a lone --help.
constexpr const char* kUsage = R"(usage:
  velk-codesign --help
  velk-codesign sign --identifier ID [--certificate CERT.pem --key KEY.pem]
                     [--entitlements FILE.plist] [--platform-identifier N] FILE
      Signs FILE in place; without a certificate the signature is ad-hoc (no team).
      CERT.pem holds the signing certificate first, then any intermediates.
  velk-codesign verify [--requirement TEXT] FILE
      Checks FILE's signature (and the requirement); exits 0 when valid, else says on standard
      error whether FILE is missing (or a folder), unsigned, altered since signing, or does
      not meet the requirement, and exits 1. Anchors come from VELK_PLATFORM_ROOT_CERT and
      VELK_DEVELOPER_ROOT_CERTS.
  velk-codesign display FILE
      Prints what FILE's signature records, and whether the file is still as signed
      (Validity=valid, or what changed); exits 1 when FILE is not signed.
  velk-codesign create-identity --team TEAM --directory DIR
      Creates DIR/developer-root.pem (a developer root, to name in VELK_DEVELOPER_ROOT_CERTS)
      and DIR/identity.cert.pem with DIR/identity.key.pem, a signing identity of team TEAM
      (digits and capital letters only, such as VELKDEV001: what a peer requirement matches).
)";

// 1 MiB: readEntitlements refuses a larger file before reading any of it.
constexpr std::uintmax_t kMaxEntitlementsSize = 1u << 20;

struct Arguments {
  std::string command;
  std::map<std::string, std::string> options;
  std::vector<std::string> operands;
};

// The options each command takes, every one with a value, and how many FILE operands.
struct CommandShape {
  std::string_view command;
  std::vector<std::string_view> options;
  std::size_t operands;
};
// The single table parseArguments checks against: option names without their "--", and 0 or 1 FILE
// operands per command.
const CommandShape kCommands[] = {
    {"sign", {"identifier", "certificate", "key", "entitlements", "platform-identifier"}, 1},
    {"verify", {"requirement"}, 1},
    {"display", {}, 1},
    {"create-identity", {"team", "directory"}, 0},
};

// A command line of the right shape, or what is wrong with it: an unknown command or option, an
// option without its value, or the wrong number of files.
struct Parsed {
  std::optional<Arguments> arguments;
  std::string wrong;
};

Parsed parseArguments(int argc, char** argv) {
  // With argc below 2 there is no argv[1] to read, so this check must come first.
  if (argc < 2) return {std::nullopt, "a command is needed: sign, verify, display or create-identity"};
  Arguments args;
  args.command = argv[1];
  const CommandShape* shape = nullptr;
  for (const CommandShape& candidate : kCommands) {
    // Each command name appears once in kCommands, so at most one candidate matches.
    if (candidate.command == args.command) shape = &candidate;
  }
  if (shape == nullptr) return {std::nullopt, "unknown command '" + args.command + "'"};
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("-")) {
      // A single-dash argument such as "-x" maps to the empty name, which no command lists, so it
      // is reported as unknown.
      const std::string name = arg.starts_with("--") ? arg.substr(2) : "";
      if (std::find(shape->options.begin(), shape->options.end(), name) == shape->options.end()) {
        return {std::nullopt, "unknown option '" + arg + "' of " + args.command};
      }
      if (i + 1 >= argc) return {std::nullopt, arg + " needs a value"};
      // A repeated option keeps its last value, since each assignment overwrites the map entry.
      args.options[name] = argv[++i];
    } else {
      args.operands.push_back(arg);
    }
  }
  // For example, "verify a b" gives "verify takes one FILE, not 2", and "create-identity x" gives
  // "create-identity takes no FILE, not 1".
  if (args.operands.size() != shape->operands) {
    return {std::nullopt, args.command + (shape->operands == 0 ? " takes no FILE" : " takes one FILE") +
                              ", not " + std::to_string(args.operands.size())};
  }
  return {std::move(args), {}};
}

// What a signature check's status means for the file, in words.
std::string statusText(OSStatus status) {
  static constexpr std::pair<OSStatus, const char*> kWords[] = {
      {errSecCSStaticCodeNotFound, "no such file"},
      {errSecCSUnsigned, "not signed"},
      {errSecCSSignatureFailed, "altered since it was signed (its bytes no longer match)"},
      {errSecCSSignatureInvalid, "its signature is damaged or not one of this platform"},
      {errSecCSReqFailed, "validly signed, but does not satisfy the requirement"},
      {errSecCSInternalError, "cannot be read"},
  };
  std::string words = "invalid";
  for (const auto& [known, text] : kWords) {
    // An unmatched status keeps "invalid", so an unknown code still prints as "invalid (N)".
    if (known == status) words = text;
  }
  return words + " (" + std::to_string(status) + ")";
}

// statusText for a file, telling a file whose signature is followed by appended bytes (which the
// platform reads as unsigned: its signature must end the file) from one never signed, and a
// folder or other non-file from a missing file.
std::string fileStatusText(const std::string& path, OSStatus status) {
  // Both not-found and read errors are rechecked, since a folder or a special file can show as
  // either.
  if (status == errSecCSStaticCodeNotFound || status == errSecCSInternalError) {
    std::error_code error;
    const auto type = std::filesystem::status(path, error).type();
    if (type == std::filesystem::file_type::directory) {
      return "a folder, not a program file: give the path of the executable (" +
             std::to_string(status) + ")";
    }
    // A failed status() call (error set) falls through, keeping the platform's own wording.
    if (!error && type != std::filesystem::file_type::not_found &&
        type != std::filesystem::file_type::regular) {
      return "not a regular file, so no program file to check (" + std::to_string(status) + ")";
    }
  }
  if (status == errSecCSUnsigned) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // Only an unsigned verdict is rechecked for bytes appended after a signature; an unopenable
    // file keeps plain "not signed".
    if (const auto appended = fd.get() >= 0 ? bytesAppendedAfterSignature(fd.get()) : std::nullopt) {
      return "altered since it was signed: " + std::to_string(*appended) +
             " byte(s) were appended after its signature, and a signature must end the file, so "
             "the services read it as not signed (" + std::to_string(status) + ")";
    }
  }
  return statusText(status);
}

std::optional<std::string> option(const Arguments& args, const std::string& name) {
  const auto found = args.options.find(name);
  if (found == args.options.end()) return std::nullopt;
  return found->second;
}

int fail(const std::string& message) {
  std::cerr << "velk-codesign: " << message << "\n";
  return 1;
}

int usage(const std::string& message) {
  std::cerr << "velk-codesign: " << message << "\n" << kUsage;
  return 2;
}

std::optional<PropertyList> readEntitlements(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  // A size that cannot be read and one above the limit both fail, and sign reports them as not a
  // property-list dictionary.
  if (error || size > kMaxEntitlementsSize) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                        std::istreambuf_iterator<char>()};
  auto value = NSPropertyListSerialization::propertyListWithData(bytes, nullptr);
  // A valid property list that is not a dictionary (an array, a string) is refused as
  // entitlements.
  if (!value || value->dictionaryValue() == nullptr) return std::nullopt;
  return value;
}

int sign(const Arguments& args) {
  const auto identifier = option(args, "identifier");
  const auto certificate = option(args, "certificate");
  const auto key = option(args, "key");
  // A certificate without a key, or a key without a certificate, is a usage error; neither means
  // an ad hoc signature.
  if (!identifier || certificate.has_value() != key.has_value()) {
    return usage("sign needs --identifier, and --certificate with --key or neither");
  }
  SigningOptions options;
  options.identifier = *identifier;
  std::optional<SigningIdentity> identity;
  if (certificate) {
    identity = loadSigningIdentity(*certificate, *key);
    if (!identity) return fail("cannot load a matching certificate and key from " + *certificate +
                               " and " + *key);
    // options keeps a pointer into `identity`, which must therefore stay in scope until signFile
    // returns.
    options.identity = &*identity;
  }
  if (const auto path = option(args, "entitlements")) {
    options.entitlements = readEntitlements(*path);
    if (!options.entitlements) return fail(*path + " is not a property-list dictionary");
  }
  if (const auto number = option(args, "platform-identifier")) {
    try {
      const unsigned long value = std::stoul(*number);
      // Values above 0xFFFFFFFF are turned into out_of_range, so one catch covers overflow and
      // non-numeric text (invalid_argument).
      if (value > 0xFFFFFFFFul) throw std::out_of_range("platform identifier");
      options.platformIdentifier = static_cast<std::uint32_t>(value);
    } catch (const std::exception&) {
      return fail("--platform-identifier takes a number from 0 to 4294967295");
    }
  }
  // Signs the file named by the single operand in place.
  const SignResult result = signFile(args.operands[0], options);
  if (!result.ok) return fail(result.error);
  return 0;
}

int verify(const Arguments& args) {
  const std::string& path = args.operands[0];
  // Stays empty when no --requirement is given, and then the check below tests only the signature
  // itself.
  SecRequirementRef requirement;
  if (const auto text = option(args, "requirement")) {
    if (const OSStatus s = SecRequirementCreateWithString(*text, kSecCSDefaultFlags, requirement);
        s != errSecSuccess) {
      return fail("the requirement does not parse (" + std::to_string(s) + "): " + *text);
    }
  }
  SecStaticCodeRef code;
  // A file that cannot be opened as code skips the validity check; both failures go through
  // fileStatusText.
  OSStatus status = SecStaticCodeCreateWithPath(path, kSecCSDefaultFlags, code);
  if (status == errSecSuccess) {
    status = SecStaticCodeCheckValidity(code, kSecCSDefaultFlags, requirement);
  }
  if (status != errSecSuccess) return fail(path + ": " + fileStatusText(path, status));
  // `requirement` is only set when --requirement parsed, which is what this test tells apart.
  std::cout << path << ": valid" << (requirement ? " and satisfies the requirement" : "") << "\n";
  return 0;
}

int display(const Arguments& args) {
  const std::string& path = args.operands[0];
  SecStaticCodeRef code;
  if (const OSStatus s = SecStaticCodeCreateWithPath(path, kSecCSDefaultFlags, code); s != 0) {
    return fail(path + ": " + fileStatusText(path, s));
  }
  // Integrity only: which roots anchor the signer is verify's question.
  const OSStatus validity = SecStaticCodeCheckValidity(code, kSecCSDefaultFlags, nullptr);
  // An unsigned file fails here, but any other invalidity still prints, shown on the Validity
  // line.
  if (validity == errSecCSUnsigned) return fail(path + ": " + fileStatusText(path, validity));
  std::optional<PropertyList> info;
  const OSStatus s = SecCodeCopySigningInformation(
      code, kSecCSSigningInformation | kSecCSRequirementInformation, info);
  // Uses statusText, not fileStatusText, since the file was already found and opened.
  if (s != errSecSuccess || !info) return fail(path + ": " + statusText(s));
  const auto text = [&](std::string_view key) -> std::string {
    const PropertyList* v = info->objectForKey(key);
    return v != nullptr && v->stringValue() != nullptr ? *v->stringValue() : "(none)";
  };
  std::cout << "Executable=" << path << "\n";
  std::cout << "Identifier=" << text(kSecCodeInfoIdentifier) << "\n";
  std::cout << "TeamIdentifier=" << text(kSecCodeInfoTeamIdentifier) << "\n";
  const PropertyList* platformId = info->objectForKey(kSecCodeInfoPlatformIdentifier);
  std::cout << "PlatformIdentifier="
            << (platformId != nullptr && platformId->integerValue()
                    ? std::to_string(*platformId->integerValue())
                    : "(none)")
            << "\n";
  std::cout << "Entitlements=";
  if (const PropertyList* e = info->objectForKey(kSecCodeInfoEntitlementsDict);
      e != nullptr && e->dictionaryValue() != nullptr) {
    const char* separator = "";
    // Only the entitlement keys are printed, comma-separated on one line; their values are not
    // shown.
    for (const auto& [key, value] : *e->dictionaryValue()) {
      std::cout << separator << key;
      separator = ",";
    }
  } else {
    std::cout << "(none)";
  }
  std::cout << "\n";
  // Validity reflects the integrity check above, without a requirement, so a file signed by an
  // unknown team can still read valid.
  std::cout << "Validity=" << (validity == errSecSuccess ? "valid" : statusText(validity)) << "\n";
  return 0;
}

int createIdentity(const Arguments& args) {
  const auto team = option(args, "team");
  const auto directory = option(args, "directory");
  if (!team || !directory) return usage("create-identity needs --team and --directory");
  // A peer requirement names a team of digits and capital letters; no other team can be matched.
  if (team->empty() || !velk::isValidTeamIdentifier(*team)) {
    return usage("--team '" + *team + "': a team identifier is one or more of 0-9 and A-Z "
                 "(such as VELKDEV001), the only teams a peer requirement can match");
  }
  const std::string root = *directory + "/developer-root.pem";
  const std::string cert = *directory + "/identity.cert.pem";
  const std::string key = *directory + "/identity.key.pem";
  std::error_code error;
  // Refuses when either the certificate or the key file is there, so an existing identity is never
  // overwritten; an existing developer-root.pem alone does not stop it.
  if (std::filesystem::exists(cert, error) || std::filesystem::exists(key, error)) {
    return fail(*directory + " already holds an identity");
  }
  std::filesystem::create_directories(*directory, error);
  if (error) return fail("cannot create " + *directory + ": " + error.message());
  const auto rootKey = generateSigningKey();
  const auto leafKey = generateSigningKey();
  if (!rootKey || !leafKey) return fail("cannot generate keys");
  // The root is issued by itself (no issuer certificate, signed with its own key); the leaf below
  // is issued by the root and signed with the root's key.
  const auto rootCert = issueCertificate({"velk Development Root", std::nullopt, true},
                                         rootKey.get(), nullptr, rootKey.get());
  const auto leafCert = issueCertificate({"velk Development: " + *team, *team, false},
                                         leafKey.get(), rootCert.get(), rootKey.get());
  if (!rootCert || !leafCert) return fail("cannot issue the certificates");
  // Only the leaf's private key is written; the root's key is never saved.
  if (!writePemCertificates(root, {rootCert.get()}) || !writePemCertificates(cert, {leafCert.get()}) ||
      !writePemPrivateKey(key, leafKey.get())) {
    return fail("cannot write the identity into " + *directory);
  }
  std::cout << "developer root: " << root << "\nidentity: " << cert << "\nkey: " << key << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Help is only recognised as the single argument; "sign --help" is parsed as a command line and
  // refused as an unknown option.
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  const Parsed parsed = parseArguments(argc, argv);
  if (!parsed.arguments) return usage(parsed.wrong);
  const auto& args = parsed.arguments;
  if (args->command == "sign") return sign(*args);
  if (args->command == "verify") return verify(*args);
  if (args->command == "display") return display(*args);
  if (args->command == "create-identity") return createIdentity(*args);
  std::cerr << kUsage;
  return 2;
}

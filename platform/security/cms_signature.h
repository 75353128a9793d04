#pragma once

// CMS signatures over a code directory (OpenSSL), and the certificate facts the requirement
// language reads from them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/security/openssl_handles.h"
#include "platform/security/security_status.h"

namespace platform {

struct SigningIdentity {
  openssl::X509Ptr certificate;
  openssl::PKeyPtr key;
  std::vector<openssl::X509Ptr> chain;  // intermediates to embed; may be empty
};

// A PEM file holding the leaf certificate first and then any intermediates, and a PEM private key
// matching the leaf. Nothing when either cannot be read or they do not match.
std::optional<SigningIdentity> loadSigningIdentity(const std::string& certificatePath,
                                                   const std::string& keyPath);

// A detached DER CMS signature over `content`, carrying the leaf and chain certificates.
std::optional<std::vector<std::uint8_t>> cmsSign(std::span<const std::uint8_t> content,
                                                 const SigningIdentity& identity);

// The signer of a verified CMS signature and the certificates the signature carried.
struct CmsSigner {
  openssl::X509Ptr leaf;
  std::vector<openssl::X509Ptr> certificates;
};

// A CMS signature read once: the signer it names and whether it verifies over the content.
struct CmsReading {
  // errSecCSSignatureInvalid: not a CMS signature of one signer; errSecCSSignatureFailed: it does
  // not verify over the content. Certificate trust is not judged here.
  OSStatus status = errSecSuccess;
  // The signer the signature names among the certificates it carries, also when it does not
  // verify: what the signature records.
  std::optional<CmsSigner> signer;
};
CmsReading cmsRead(std::span<const std::uint8_t> cms, std::span<const std::uint8_t> content);

// The first organizational unit of the certificate's subject, as UTF-8.
std::optional<std::string> subjectOrganizationalUnit(X509* certificate);

// Whether the signer's leaf chains, through the certificates the signature carried, to one of the
// anchors. False with no anchors. Calls run one at a time.
bool chainsToAnchor(const CmsSigner& signer, const std::vector<openssl::X509Ptr>& anchors);

// Every certificate of a PEM file (at most `limit`); nothing when the file cannot be read or holds
// anything that is not a certificate.
std::optional<std::vector<openssl::X509Ptr>> loadPemCertificates(const std::string& path,
                                                                 std::size_t limit);

}  // namespace platform

#pragma once

// Makes keys and certificates for code signing: a development identity for running the system
// here, and the test PKI.

#include <optional>
#include <string>
#include <vector>

#include "platform/security/openssl_handles.h"

namespace platform {

// A new P-256 key.
openssl::PKeyPtr generateSigningKey();

struct CertificateRequest {
  std::string commonName;
  std::optional<std::string> organizationalUnit;  // the team identifier of a signing leaf
  bool certificateAuthority = false;
  int validDays = 3650;
};

// A certificate for `subjectKey`, signed by `issuerKey` under `issuer`, or self-signed when
// `issuer` is nullptr (then `issuerKey` must be `subjectKey`).
openssl::X509Ptr issueCertificate(const CertificateRequest& request, EVP_PKEY* subjectKey,
                                  X509* issuer, EVP_PKEY* issuerKey);

// PEM files. The key file is created readable by its owner only. False on any failure.
bool writePemCertificates(const std::string& path, const std::vector<X509*>& certificates);
bool writePemPrivateKey(const std::string& path, EVP_PKEY* key);

}  // namespace platform

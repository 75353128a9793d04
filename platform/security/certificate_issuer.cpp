/*
 * Generates P-256 keys, issues X.509 v3 certificates for them, and writes certificates and keys as
 * PEM files. issueCertificate sets the serial, validity, subject, issuer name and public key, adds
 * extensions through addExtension, and then signs; any failing step returns null. The PEM writers
 * encode into a memory BIO and pass it to writeFile, which replaces the target file and creates it
 * with the given mode.
 */
#include "platform/security/certificate_issuer.h"

#include <fcntl.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <unistd.h>

namespace platform {
namespace {

// Builds the extension from its text form against a context that names both issuer and subject,
// which the "hash" and "keyid" values need in order to find the keys; a failed build or add gives
// false.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  const openssl::ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool addNameEntry(X509_NAME* name, int nid, const std::string& value) {
  // Appends the UTF-8 value as a new RDN at the end of the name (position -1, set 0); the explicit
  // length means the value needs no NUL terminator.
  return X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

// Writes `bytes` to a new file of the given mode, replacing any old one.
bool writeFile(const std::string& path, const openssl::BioPtr& bio, mode_t mode) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  if (size < 0) return false;
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  std::size_t written = 0;
  bool ok = true;
  while (ok && written < static_cast<std::size_t>(size)) {
    const ssize_t n = ::write(fd, data + written, static_cast<std::size_t>(size) - written);
    if (n > 0) written += static_cast<std::size_t>(n);
    // A short write continues from where it stopped and EINTR retries; a zero return or any other
    // error ends the loop as a failure.
    ok = n > 0 || (n < 0 && errno == EINTR);
  }
  return ::close(fd) == 0 && ok;
}

}  // namespace

openssl::PKeyPtr generateSigningKey() {
  openssl::ClearErrorsOnExit clear;
  return openssl::PKeyPtr(EVP_EC_gen("P-256"));
}

openssl::X509Ptr issueCertificate(const CertificateRequest& request, EVP_PKEY* subjectKey,
                                  X509* issuer, EVP_PKEY* issuerKey) {
  openssl::ClearErrorsOnExit clear;
  openssl::X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1) return nullptr;
  std::uint64_t serial = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) return nullptr;
  // Dropping the top bit keeps the random value below 2^63.
  serial >>= 1;  // positive
  if (ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial) != 1) return nullptr;
  // Validity starts one hour before now and ends validDays after now; the default of 3650 days
  // gives 3650 × 86400 = 315,360,000 seconds.
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * request.validDays) == nullptr) {
    return nullptr;
  }
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (!addNameEntry(subject, NID_commonName, request.commonName)) return nullptr;
  if (request.organizationalUnit &&
      !addNameEntry(subject, NID_organizationalUnitName, *request.organizationalUnit)) {
    return nullptr;
  }
  // With no issuer the certificate signs itself: its issuer name is its own subject, and extension
  // lookups use its own key.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  // The public key is set before any extension because the "hash" subject key identifier is
  // computed from it.
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1 ||
      X509_set_pubkey(cert.get(), subjectKey) != 1) {
    return nullptr;
  }
  const bool ca = request.certificateAuthority;
  // A CA gets critical CA:TRUE plus certificate and CRL signing usages; a leaf gets CA:FALSE,
  // digital signature and the codeSigning extended usage.
  if (!addExtension(cert.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE") ||
      !addExtension(cert.get(), signer, NID_key_usage,
                    ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature") ||
      !addExtension(cert.get(), signer, NID_subject_key_identifier, "hash") ||
      (!ca && !addExtension(cert.get(), signer, NID_ext_key_usage, "codeSigning"))) {
    return nullptr;
  }
  // The authority key identifier is added only when the issuer is a separate certificate, and
  // "keyid:always" takes it from that issuer.
  if (issuer != nullptr &&
      !addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always")) {
    return nullptr;
  }
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

bool writePemCertificates(const std::string& path, const std::vector<X509*>& certificates) {
  openssl::ClearErrorsOnExit clear;
  const openssl::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return false;
  for (X509* cert : certificates) {
    if (PEM_write_bio_X509(bio.get(), cert) != 1) return false;
  }
  return writeFile(path, bio, 0644);
}

bool writePemPrivateKey(const std::string& path, EVP_PKEY* key) {
  openssl::ClearErrorsOnExit clear;
  const openssl::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return false;
  }
  return writeFile(path, bio, 0600);
}

}  // namespace platform

#include "platform/security/cms_signature.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <mutex>

namespace platform {
namespace {

using openssl::BioPtr;

BioPtr memoryBio(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > INT_MAX) return nullptr;
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

BioPtr readFileBio(const std::string& path) {
  // "e": close-on-exec.
  return BioPtr(BIO_new_file(path.c_str(), "rbe"));
}

}  // namespace

std::optional<std::vector<openssl::X509Ptr>> loadPemCertificates(const std::string& path,
                                                                 std::size_t limit) {
  openssl::ClearErrorsOnExit clear;
  const BioPtr bio = readFileBio(path);
  if (!bio) return std::nullopt;
  std::vector<openssl::X509Ptr> certs;
  while (certs.size() < limit) {
    openssl::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
      // The end of the file reads as "no start line"; anything else is a broken certificate.
      const unsigned long error = ERR_peek_last_error();
      if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) break;
      return std::nullopt;
    }
    certs.push_back(std::move(cert));
  }
  if (certs.empty()) return std::nullopt;
  return certs;
}

std::optional<SigningIdentity> loadSigningIdentity(const std::string& certificatePath,
                                                   const std::string& keyPath) {
  openssl::ClearErrorsOnExit clear;
  auto certs = loadPemCertificates(certificatePath, 16);
  if (!certs) return std::nullopt;
  const BioPtr keyBio = readFileBio(keyPath);
  if (!keyBio) return std::nullopt;
  SigningIdentity identity;
  identity.key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!identity.key) return std::nullopt;
  identity.certificate = std::move(certs->front());
  if (X509_check_private_key(identity.certificate.get(), identity.key.get()) != 1) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < certs->size(); ++i) identity.chain.push_back(std::move((*certs)[i]));
  return identity;
}

std::optional<std::vector<std::uint8_t>> cmsSign(std::span<const std::uint8_t> content,
                                                 const SigningIdentity& identity) {
  openssl::ClearErrorsOnExit clear;
  const BioPtr data = memoryBio(content);
  const auto chain = openssl::stackView(identity.chain);
  if (!data || !chain) return std::nullopt;
  const openssl::CmsPtr cms(CMS_sign(identity.certificate.get(), identity.key.get(), chain.get(),
                                     data.get(), CMS_BINARY | CMS_DETACHED | CMS_NOSMIMECAP));
  if (!cms) return std::nullopt;
  const BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || i2d_CMS_bio(out.get(), cms.get()) != 1) return std::nullopt;
  char* bytes = nullptr;
  const long size = BIO_get_mem_data(out.get(), &bytes);
  if (size <= 0 || bytes == nullptr) return std::nullopt;
  const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes);
  return std::vector<std::uint8_t>(begin, begin + size);
}

namespace {

// A signed-data CMS structure with exactly one signer, or nothing.
openssl::CmsPtr parseSignedData(std::span<const std::uint8_t> cmsBytes) {
  const BioPtr in = memoryBio(cmsBytes);
  if (!in) return nullptr;
  openssl::CmsPtr cms(d2i_CMS_bio(in.get(), nullptr));
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return nullptr;
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
  if (infos == nullptr || sk_CMS_SignerInfo_num(infos) != 1) return nullptr;
  return cms;
}

std::vector<openssl::X509Ptr> carriedCertificates(CMS_ContentInfo* cms) {
  std::vector<openssl::X509Ptr> certs;
  const openssl::CertStackPtr carried(CMS_get1_certs(cms));
  for (int i = 0; carried && i < sk_X509_num(carried.get()); ++i) {
    if (auto cert = openssl::share(sk_X509_value(carried.get(), i))) certs.push_back(std::move(cert));
  }
  return certs;
}

}  // namespace

CmsReading cmsRead(std::span<const std::uint8_t> cmsBytes, std::span<const std::uint8_t> content) {
  openssl::ClearErrorsOnExit clear;
  const openssl::CmsPtr cms = parseSignedData(cmsBytes);
  if (!cms) return {errSecCSSignatureInvalid, std::nullopt};
  CmsReading result;
  // Matches the signer to one of the carried certificates; nothing is verified yet.
  if (CMS_set1_signers_certs(cms.get(), nullptr, 0) >= 0) {
    CMS_SignerInfo* info = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
    X509* leaf = nullptr;
    CMS_SignerInfo_get0_algs(info, nullptr, &leaf, nullptr, nullptr);
    if (auto shared = openssl::share(leaf)) {
      result.signer = CmsSigner{std::move(shared), carriedCertificates(cms.get())};
    }
  }
  // CMS_verify copies a memory BIO into a temporary one that it loses when the signature names a
  // digest it cannot set up; behind a filter the content is read where it is.
  BioPtr data(BIO_new(BIO_f_null()));
  BioPtr memory = memoryBio(content);
  if (!data || !memory) return {errSecCSInternalError, std::move(result.signer)};
  BIO_push(data.get(), memory.release());  // the chain now owns it
  // Trust is the requirement's business (anchor clauses); here only the signature itself counts.
  if (!result.signer || CMS_verify(cms.get(), nullptr, nullptr, data.get(), nullptr,
                                   CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
    result.status = errSecCSSignatureFailed;
  }
  return result;
}

std::optional<std::string> subjectOrganizationalUnit(X509* certificate) {
  openssl::ClearErrorsOnExit clear;
  if (certificate == nullptr) return std::nullopt;
  const X509_NAME* subject = X509_get_subject_name(certificate);
  const int index = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
  if (index < 0) return std::nullopt;
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* raw = nullptr;
  const int length = ASN1_STRING_to_UTF8(&raw, value);
  const openssl::BytesPtr utf8(raw);
  if (length < 0 || !utf8) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(utf8.get()), static_cast<std::size_t>(length));
}

bool chainsToAnchor(const CmsSigner& signer, const std::vector<openssl::X509Ptr>& anchors) {
  openssl::ClearErrorsOnExit clear;
  if (anchors.empty() || !signer.leaf) return false;
  // Verifying a chain writes what OpenSSL derives of its certificates into them (their names'
  // canonical forms, say) unguarded, and the anchors and a cached signature's certificates are
  // shared by every check: one chain at a time.
  static std::mutex verifying;
  const std::lock_guard guard(verifying);
  const openssl::StorePtr store(X509_STORE_new());
  if (!store) return false;
  for (const auto& anchor : anchors) {
    if (X509_STORE_add_cert(store.get(), anchor.get()) != 1) return false;
  }
  const auto untrusted = openssl::stackView(signer.certificates);
  const openssl::StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!untrusted || !ctx ||
      X509_STORE_CTX_init(ctx.get(), store.get(), signer.leaf.get(), untrusted.get()) != 1) {
    return false;
  }
  return X509_verify_cert(ctx.get()) == 1;
}

}  // namespace platform

#pragma once

// Owning handles for the OpenSSL objects the code-signing stand-in uses. Every object is freed by
// its handle; certificates can be shared by taking another reference.

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <memory>
#include <vector>

namespace platform::openssl {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};

// A chain of BIOs is freed whole: a BIO pushed onto another belongs to the chain.
inline void freeBio(BIO* b) { BIO_free_all(b); }
inline void freeBytes(unsigned char* p) { OPENSSL_free(p); }

using BioPtr = std::unique_ptr<BIO, Deleter<BIO, freeBio>>;
using BytesPtr = std::unique_ptr<unsigned char, Deleter<unsigned char, freeBytes>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using ExtensionPtr =
    std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// OpenSSL keeps a per-thread error queue; a scope that may fail empties it on leaving, so that its
// failure never shows up as the cause of an unrelated later one.
struct ClearErrorsOnExit {
  ClearErrorsOnExit() = default;
  ClearErrorsOnExit(const ClearErrorsOnExit&) = delete;
  ClearErrorsOnExit& operator=(const ClearErrorsOnExit&) = delete;
  ~ClearErrorsOnExit() { ERR_clear_error(); }
};

inline void freeCertStack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
inline void freeCertStackShallow(STACK_OF(X509) * s) { sk_X509_free(s); }
using CertStackPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), freeCertStack>>;
// A stack that borrows its certificates.
using CertStackViewPtr =
    std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), freeCertStackShallow>>;

// Another owning reference to the same certificate.
inline X509Ptr share(X509* cert) {
  if (cert == nullptr || X509_up_ref(cert) != 1) return nullptr;
  return X509Ptr(cert);
}

// A stack borrowing the given certificates, for calls that take STACK_OF(X509).
inline CertStackViewPtr stackView(const std::vector<X509Ptr>& certs) {
  CertStackViewPtr stack(sk_X509_new_null());
  if (!stack) return nullptr;
  for (const auto& c : certs) {
    if (sk_X509_push(stack.get(), c.get()) <= 0) return nullptr;
  }
  return stack;
}

}  // namespace platform::openssl

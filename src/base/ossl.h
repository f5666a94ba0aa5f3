#ifndef TOLVEX_BASE_OSSL_H_
#define TOLVEX_BASE_OSSL_H_

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <memory>

namespace tolvex {

// Owning pointers for OpenSSL objects: UniquePtr<EVP_PKEY> frees with
// EVP_PKEY_free, and so on. Logic never calls a *_free function itself.
template <typename T>
struct OsslDeleter;

#define TOLVEX_OSSL_DELETER(type, free_fn)         \
  template <>                                      \
  struct OsslDeleter<type> {                       \
    void operator()(type* p) const { free_fn(p); } \
  }

TOLVEX_OSSL_DELETER(BIGNUM, BN_free);
TOLVEX_OSSL_DELETER(BN_CTX, BN_CTX_free);
TOLVEX_OSSL_DELETER(BIO, BIO_free_all);
TOLVEX_OSSL_DELETER(EC_GROUP, EC_GROUP_free);
TOLVEX_OSSL_DELETER(EC_POINT, EC_POINT_free);
TOLVEX_OSSL_DELETER(ECDSA_SIG, ECDSA_SIG_free);
TOLVEX_OSSL_DELETER(EVP_MD, EVP_MD_free);
TOLVEX_OSSL_DELETER(EVP_MD_CTX, EVP_MD_CTX_free);
TOLVEX_OSSL_DELETER(EVP_PKEY, EVP_PKEY_free);
TOLVEX_OSSL_DELETER(EVP_PKEY_CTX, EVP_PKEY_CTX_free);
TOLVEX_OSSL_DELETER(X509, X509_free);
TOLVEX_OSSL_DELETER(X509_NAME, X509_NAME_free);
TOLVEX_OSSL_DELETER(X509_EXTENSION, X509_EXTENSION_free);
// ASN1_INTEGER is the type of every ASN.1 string (ASN1_OCTET_STRING too).
TOLVEX_OSSL_DELETER(ASN1_INTEGER, ASN1_INTEGER_free);
TOLVEX_OSSL_DELETER(ASN1_OBJECT, ASN1_OBJECT_free);
TOLVEX_OSSL_DELETER(OSSL_PARAM_BLD, OSSL_PARAM_BLD_free);
TOLVEX_OSSL_DELETER(OSSL_PARAM, OSSL_PARAM_free);

#undef TOLVEX_OSSL_DELETER

template <typename T>
using UniquePtr = std::unique_ptr<T, OsslDeleter<T>>;

}  // namespace tolvex

#endif  // TOLVEX_BASE_OSSL_H_

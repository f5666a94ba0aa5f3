#ifndef TOLVEX_TSP_TS_PTR_H_
#define TOLVEX_TSP_TS_PTR_H_

#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "base/ossl.h"

namespace tolvex {

// Owners of the OpenSSL objects of time-stamping, beside those of
// base/ossl.h: UniquePtr<TS_REQ> frees with TS_REQ_free, and so on. A
// UniquePtr<STACK_OF(X509)> owns its certificates too.
#define TOLVEX_TSP_DELETER(type, free_fn)          \
  template <>                                      \
  struct OsslDeleter<type> {                       \
    void operator()(type* p) const { free_fn(p); } \
  }

TOLVEX_TSP_DELETER(TS_REQ, TS_REQ_free);
TOLVEX_TSP_DELETER(TS_RESP, TS_RESP_free);
TOLVEX_TSP_DELETER(TS_TST_INFO, TS_TST_INFO_free);
TOLVEX_TSP_DELETER(TS_MSG_IMPRINT, TS_MSG_IMPRINT_free);
TOLVEX_TSP_DELETER(TS_RESP_CTX, TS_RESP_CTX_free);
TOLVEX_TSP_DELETER(TS_VERIFY_CTX, TS_VERIFY_CTX_free);
TOLVEX_TSP_DELETER(PKCS7, PKCS7_free);
TOLVEX_TSP_DELETER(X509_ALGOR, X509_ALGOR_free);
TOLVEX_TSP_DELETER(X509_STORE, X509_STORE_free);
TOLVEX_TSP_DELETER(X509_STORE_CTX, X509_STORE_CTX_free);

#undef TOLVEX_TSP_DELETER

template <>
struct OsslDeleter<STACK_OF(X509)> {
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};

}  // namespace tolvex

#endif  // TOLVEX_TSP_TS_PTR_H_

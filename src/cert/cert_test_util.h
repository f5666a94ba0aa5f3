#ifndef TOLVEX_CERT_CERT_TEST_UTIL_H_
#define TOLVEX_CERT_CERT_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/test_support.h"
#include "cert/cert.h"
#include "signkit/test_pki.h"

// Helpers shared by the cert unit's tests.
namespace tolvex::cert::testing {

// The issued item; aborts the test binary when the kit fails, since every
// later step needs it.
inline signkit::Issued Must(StatusOr<signkit::Issued> issued) {
  if (!issued.ok()) {
    ADD_FAILURE() << issued.status().message();
    std::abort();
  }
  return std::move(issued).value();
}

inline CertPtr Parse(const signkit::Issued& issued) {
  StatusOr<CertPtr> cert = parseCertificate(issued.der);
  if (!cert.ok()) {
    ADD_FAILURE() << cert.status().message();
    std::abort();
  }
  return *cert;
}

using ::tolvex::testing::TempDir;

}  // namespace tolvex::cert::testing

#endif  // TOLVEX_CERT_CERT_TEST_UTIL_H_

#ifndef TOLVEX_CERT_TESTING_H_
#define TOLVEX_CERT_TESTING_H_

#include <gtest/gtest.h>

#include <cstdlib>

#include "cert/cert.h"
#include "testkit/test_pki.h"
#include "testkit/testing.h"

// Helpers shared by the cert unit's tests.
namespace tolvex::cert::testing {

// The issued item; aborts the test binary when the kit fails, since every
// later step needs it.
inline testkit::Issued Must(StatusOr<testkit::Issued> issued) {
  if (!issued.ok()) {
    ADD_FAILURE() << issued.status().message();
    std::abort();
  }
  return std::move(issued).value();
}

inline CertPtr Parse(const testkit::Issued& issued) {
  StatusOr<CertPtr> cert = parseCertificate(issued.der);
  if (!cert.ok()) {
    ADD_FAILURE() << cert.status().message();
    std::abort();
  }
  return *cert;
}

using ::tolvex::testkit::TempDir;

}  // namespace tolvex::cert::testing

#endif  // TOLVEX_CERT_TESTING_H_

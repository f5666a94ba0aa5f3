#ifndef TOLVEX_CERT_TESTING_H_
#define TOLVEX_CERT_TESTING_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cert/cert.h"
#include "cert/trust_dir.h"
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

// The certificates that the trust store loads from dir, in its order.
inline std::vector<CertPtr> LoadedRoots(const std::string& dir) {
  std::vector<CertPtr> roots;
  for (const TrustDirEntry& entry : ScanTrustDir(dir).entries) {
    if (entry.status == EntryStatus::kLoaded) roots.push_back(entry.cert);
  }
  return roots;
}

using ::tolvex::testkit::TempDir;

}  // namespace tolvex::cert::testing

#endif  // TOLVEX_CERT_TESTING_H_

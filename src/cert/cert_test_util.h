#ifndef TOLVEX_CERT_CERT_TEST_UTIL_H_
#define TOLVEX_CERT_CERT_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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

// A fresh directory below $TMPDIR (or /tmp), removed with its content when
// the object goes away.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(base && *base ? base : "/tmp") + "/tolvex-cert-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const {
    return path_ + "/" + name;
  }

 private:
  std::string path_;
};

}  // namespace tolvex::cert::testing

#endif  // TOLVEX_CERT_CERT_TEST_UTIL_H_

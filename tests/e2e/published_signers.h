#ifndef TOLVEX_TESTS_E2E_PUBLISHED_SIGNERS_H_
#define TOLVEX_TESTS_E2E_PUBLISHED_SIGNERS_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "testkit/test_pki.h"

namespace tolvex::e2e {

// The value of v; a failed v fails the test and ends the process, since
// nothing after it can run.
template <typename T>
T Must(StatusOr<T> v) {
  if (!v.ok()) {
    ADD_FAILURE() << v.status().message();
    std::abort();
  }
  return std::move(v).value();
}

// A root and a leaf under it.
struct Signer {
  testkit::Issued root;
  testkit::Issued leaf;
};

// A root "NAME PID", named after this process so that no certificate made
// by another test process chains to it, made with the pooled key key_index
// of type, and a leaf "NAME Signer" under it.
Signer MakeSigner(testkit::KeyType type, const std::string& name,
                  int key_index);

// An RSA and an SM2 signer whose roots are published in trust_dir for the
// object's lifetime (each written whole under another name, then renamed,
// since other test processes run the tools meanwhile), and an untrusted RSA
// signer whose root is not. Certificate names begin with name, published
// files with file_prefix; files of that prefix left by a killed run go
// first.
class PublishedSigners {
 public:
  PublishedSigners(const std::string& trust_dir, const std::string& name,
                   const std::string& file_prefix);
  ~PublishedSigners();
  PublishedSigners(const PublishedSigners&) = delete;
  PublishedSigners& operator=(const PublishedSigners&) = delete;

  Signer rsa, sm2, untrusted;

 private:
  void Publish(const std::string& path, const std::string& pem);
  std::vector<std::string> published_;
};

}  // namespace tolvex::e2e

#endif  // TOLVEX_TESTS_E2E_PUBLISHED_SIGNERS_H_

#ifndef TOLVEX_TOOLS_SIGN_SERVICE_TESTING_H_
#define TOLVEX_TOOLS_SIGN_SERVICE_TESTING_H_

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/file.h"
#include "base/status.h"
#include "testkit/test_pki.h"
#include "testkit/testing.h"

// Test support of the local signing service's tests.
namespace tolvex::signservice::testing {

// Writes a new signer of kind into dir: signer.key, readable by its owner
// only (the server refuses a key that others may read), and chain.pem, the
// signer's certificate and then its root. Fails with the first error.
inline Status WriteSigner(const std::string& dir, testkit::KeyType kind) {
  StatusOr<testkit::Issued> root = testkit::MakeRoot(kind, "R");
  if (!root.ok()) return root.status();
  StatusOr<testkit::Issued> leaf = testkit::MakeLeaf(kind, "Leaf", *root);
  if (!leaf.ok()) return leaf.status();
  StatusOr<std::string> key = testkit::PrivateKeyPem(leaf->key.get());
  if (!key.ok()) return key.status();
  const std::string key_path = dir + "/signer.key";
  if (Status s = testkit::WriteTextFile(key_path, *key); !s.ok()) return s;
  if (::chmod(key_path.c_str(), 0600) != 0)
    return PathError("chmod", key_path, errno);
  return testkit::WriteTextFile(dir + "/chain.pem", leaf->pem + root->pem);
}

}  // namespace tolvex::signservice::testing

#endif  // TOLVEX_TOOLS_SIGN_SERVICE_TESTING_H_

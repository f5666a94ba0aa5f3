/*
 * Builds the certificates and files that the end-to-end signing service signs with. The
 * constructor takes RSA and then SM2 in turn: for each it makes a root with a fresh key and a
 * signer leaf under it, writes the leaf's key and a leaf-then-root chain into a temporary
 * directory, and publishes the root into the caller's trusted directory under a name that carries
 * the process id. ServiceYaml and TlsYaml then turn those paths into configuration text, so they
 * rely on the constructor having filled dir_. The destructor deletes the two published roots.
 */
#include "signing_pki.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "run_tool.h"
#include "testkit/test_pki.h"

namespace tolvex::e2e {
namespace {

using testkit::KeyType;

// Unwraps a StatusOr or throws std::runtime_error whose message is what, then ": ", then the
// status message, e.g. "leaf: <message>". This is how every failure below becomes the exception
// the constructor is declared to throw.
template <typename T>
T Must(StatusOr<T> v, const char* what) {
  if (!v.ok()) {
    throw std::runtime_error(std::string(what) + ": " + v.status().message());
  }
  return std::move(v).value();
}

// A root of its own for this process: a fresh key and a name with the
// process id, so no certificate of another test can chain to it.
testkit::Issued MakeOwnRoot(KeyType type, const std::string& name) {
  testkit::CertSpec spec;
  spec.common_name = name + " " + std::to_string(getpid());
  // The leaf made under this root needs a CA certificate that may sign certificates.
  spec.ca = true;
  spec.key_cert_sign = true;
  return Must(testkit::IssueCert(spec, Must(testkit::NewKey(type), "key")),
              "root");
}

}  // namespace

SigningPki::SigningPki(const std::string& trust_dir) {
  dir_ = MakeTempDir();
  std::filesystem::create_directories(trust_dir);
  // Uses the same sign-e2e- prefix that tag below starts with.
  RemoveStaleRoots(trust_dir, "sign-e2e-");
  // For example, process id 4321 gives "sign-e2e-4321", so the RSA root is published as trust_dir
  // + "/sign-e2e-4321-rsa.crt".
  const std::string tag = "sign-e2e-" + std::to_string(getpid());
  // root_path points at the member that receives the published path, so the loop fills
  // rsa_root_path_ and sm2_root_path_ for the destructor.
  struct Kind {
    KeyType type;
    const char* name;
    const char* file;
    std::string* root_path;
  } kinds[] = {
      {KeyType::kRsa2048, "Sign E2E Root RSA", "rsa", &rsa_root_path_},
      {KeyType::kSm2, "Sign E2E Root SM2", "sm2", &sm2_root_path_},
  };
  for (const Kind& k : kinds) {
    testkit::Issued root = MakeOwnRoot(k.type, k.name);
    testkit::Issued leaf =
        Must(testkit::MakeLeaf(k.type, std::string(k.name) + " Signer", root),
             "leaf");
    // The file names rsa.key, sm2.key, rsa-chain.pem and sm2-chain.pem must match the paths that
    // ServiceYaml writes.
    const std::string key_path = dir_ + "/" + k.file + ".key";
    WriteFile(key_path,
              Must(testkit::PrivateKeyPem(leaf.key.get()), "key PEM"));
    // Both services load keys as the signing server does, which refuses a
    // key that others may read.
    if (::chmod(key_path.c_str(), 0600) != 0) {
      throw std::runtime_error("chmod " + key_path);
    }
    // The chain is the leaf's PEM followed by the root's.
    WriteFile(dir_ + "/" + k.file + "-chain.pem", leaf.pem + root.pem);
    *k.root_path = trust_dir + "/" + tag + "-" + k.file + ".crt";
    PublishFile(*k.root_path, root.pem);
  }
}

SigningPki::~SigningPki() {
  // Return values are ignored, so a root that is already gone does not stop the other one from
  // being removed.
  std::remove(rsa_root_path_.c_str());
  std::remove(sm2_root_path_.c_str());
}

std::string SigningPki::ServiceYaml(const std::string& appid,
                                    const std::string& secret) const {
  // The certificate numbers are quoted so YAML reads "2001" and "2002" as strings, not integers.
  return "listen: 127.0.0.1\n"
         "apps:\n"
         "  - appid: " +
         appid +
         "\n"
         "    secret: " +
         secret +
         "\n"
         "signers:\n"
         "  - cert_number: \"" +
         kRsaCert +
         "\"\n"
         "    key: " +
         dir_ +
         "/rsa.key\n"
         "    chain: " +
         dir_ +
         "/rsa-chain.pem\n"
         "  - cert_number: \"" +
         kSm2Cert +
         "\"\n"
         "    key: " +
         dir_ +
         "/sm2.key\n"
         "    chain: " +
         dir_ + "/sm2-chain.pem\n";
}

std::string SigningPki::TlsYaml(const std::string& dir) const {
  testkit::CertSpec spec;
  spec.common_name = "127.0.0.1";
  testkit::Issued tls = Must(
      testkit::IssueCert(spec, Must(testkit::NewKey(KeyType::kP256), "key")),
      "TLS certificate");
  WriteFile(dir + "/tls.crt", tls.pem);
  WriteFile(dir + "/tls.key",
            Must(testkit::PrivateKeyPem(tls.key.get()), "key PEM"));
  return "tls:\n  cert: " + dir + "/tls.crt\n  key: " + dir + "/tls.key\n";
}

}  // namespace tolvex::e2e

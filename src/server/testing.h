#ifndef TOLVEX_SERVER_TESTING_H_
#define TOLVEX_SERVER_TESTING_H_

// Helpers for the server's tests (test code only): signing keys and
// certificates written to a temporary directory, a configuration that uses
// them, and requests made the way the client makes them.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <string>

#include "base/base64.h"
#include "protocol/records.h"
#include "protocol/request_json.h"
#include "protocol/request_signing.h"
#include "server/signed_note.h"
#include "testkit/test_pki.h"
#include "testkit/testing.h"

namespace tolvex::server::testing {

using ::tolvex::testkit::TempDir;
using ::tolvex::testkit::WriteText;

inline constexpr char kAppId[] = "release-ci";
inline constexpr char kSecret[] = "s3cret-of-release-ci-0123";
inline constexpr char kOtherAppId[] = "docs-ci";
inline constexpr char kOtherSecret[] = "docs-secret-4567";
inline constexpr char kRsaCert[] = "2001";
inline constexpr char kSm2Cert[] = "2002";

// A new Ed25519 audit key under name.
inline std::shared_ptr<NoteSigner> NewAuditSigner(const std::string& name) {
  StatusOr<UniquePtr<EVP_PKEY>> key = NewEd25519Key();
  EXPECT_TRUE(key.ok());
  StatusOr<NoteSigner> signer = NoteSigner::Make(name, std::move(*key));
  EXPECT_TRUE(signer.ok());
  return std::make_shared<NoteSigner>(std::move(*signer));
}

// A file only its owner may read and write.
inline void WritePrivate(const std::string& path, const std::string& text) {
  WriteText(path, text);
  ::chmod(path.c_str(), 0600);
}

// An RSA and an SM2 signing certificate under roots of their own, with keys
// and chains in dir: rsa.key, rsa-chain.pem, sm2.key, sm2-chain.pem; the
// roots as PEM and DER.
struct TestPki {
  testkit::Issued rsa_root, sm2_root;
  std::string rsa_key_pem;

  explicit TestPki(const std::string& dir) {
    using testkit::KeyType;
    struct Kind {
      KeyType type;
      const char* file;
      testkit::Issued* root;
    } kinds[] = {{KeyType::kRsa2048, "rsa", &rsa_root},
                 {KeyType::kSm2, "sm2", &sm2_root}};
    for (const Kind& k : kinds) {
      auto root =
          testkit::MakeRoot(k.type, std::string("Server Test Root ") + k.file);
      EXPECT_TRUE(root.ok());
      auto leaf = testkit::MakeLeaf(
          k.type, std::string("Server Test Signer ") + k.file, *root);
      EXPECT_TRUE(leaf.ok());
      auto pem = testkit::PrivateKeyPem(leaf->key.get());
      EXPECT_TRUE(pem.ok());
      WritePrivate(dir + "/" + k.file + ".key", *pem);
      WriteText(dir + "/" + k.file + "-chain.pem", leaf->pem + root->pem);
      if (k.type == KeyType::kRsa2048) rsa_key_pem = *pem;
      *k.root = std::move(*root);
    }
  }
};

// A configuration for a server on 127.0.0.1 (port 0) with both keys, the
// client kAppId for both and kOtherAppId for the SM2 key only; secrets in
// files of dir. extra is appended (limits, for instance).
inline std::string ConfigYaml(const std::string& dir,
                              const std::string& extra = "") {
  WritePrivate(dir + "/release.secret", std::string(kSecret) + "\n");
  WritePrivate(dir + "/docs.secret", kOtherSecret);
  return "node: test-node\n"
         "listen:\n"
         "  - tcp: 127.0.0.1:0\n"
         "audit:\n"
         "  file: " +
         dir +
         "/audit.jsonl\n"
         "keys:\n"
         "  - cert_number: \"2001\"\n"
         "    chain: " +
         dir +
         "/rsa-chain.pem\n"
         "    key_file: " +
         dir +
         "/rsa.key\n"
         "  - cert_number: \"2002\"\n"
         "    chain: " +
         dir +
         "/sm2-chain.pem\n"
         "    key_file: " +
         dir +
         "/sm2.key\n"
         "clients:\n"
         "  - appid: release-ci\n"
         "    secret_file: " +
         dir +
         "/release.secret\n"
         "    certs: [\"2001\", \"2002\"]\n"
         "  - appid: docs-ci\n"
         "    secret_file: docs.secret\n"
         "    certs: [\"2002\"]\n" +
         extra;
}

// A signing request as the client makes it.
struct TestRequest {
  std::string appid = kAppId;
  std::string timestamp;
  std::string signature;
  std::string body;
  protocol::PKCS7Req req;
};

inline std::string B64(const Bytes& b) { return Base64Encode(b); }

inline TestRequest MakeRequest(const std::string& cert, const Bytes& digest,
                               const Bytes& chunk = {},
                               const std::string& appid = kAppId,
                               const std::string& secret = kSecret,
                               int64_t now = std::time(nullptr)) {
  TestRequest r;
  r.appid = appid;
  r.timestamp = std::to_string(now);
  r.req.CertNumber = cert;
  r.req.Data = B64(digest);
  r.req.ChunkData = chunk.empty() ? "" : B64(chunk);
  r.req.TsaType = -1;
  r.signature = protocol::RequestSignature(
      protocol::CanonicalText(r.req, appid, r.timestamp), secret);
  r.body = protocol::EncodeRequestJson(r.req);
  return r;
}

// r asking for the time-stamp authority tsa_type, signed again.
inline TestRequest WithTsaType(TestRequest r, int64_t tsa_type,
                               const std::string& secret = kSecret) {
  r.req.TsaType = tsa_type;
  r.signature = protocol::RequestSignature(
      protocol::CanonicalText(r.req, r.appid, r.timestamp), secret);
  r.body = protocol::EncodeRequestJson(r.req);
  return r;
}

inline Bytes Digest(uint8_t fill) { return Bytes(32, fill); }

}  // namespace tolvex::server::testing

#endif  // TOLVEX_SERVER_TESTING_H_

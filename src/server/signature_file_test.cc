/*
 * Tests BuildSignatureFile end to end against the isoverify verifier for an RSA and an SM2 signer,
 * and tests the key and chain loaders' refusals. Verify takes the first PEM block, parses the
 * envelope and checks its content against the given digests, with root as the only trust anchor.
 */
#include "server/signature_file.h"

#include <gtest/gtest.h>

#include "base/pem.h"
#include "cert/cert.h"
#include "isoverify/envelope.h"
#include "isoverify/pkcs7_verify.h"
#include "server/testing.h"

namespace tolvex::server {
namespace {

using testing::Digest;
using testing::TempDir;
using testing::TestPki;

// What tolvex-iso-sign's verification says of text for these digests, with
// root as the only trusted certificate.
Status Verify(const std::string& text, const testkit::Issued& root,
              const Bytes& digest, const Bytes& chunk) {
  // Any text after the first PEM block is ignored.
  std::optional<Bytes> der = DecodeFirstPemBlock(text);
  if (!der) return Error("no PEM");
  ByteView rest;
  StatusOr<isoverify::signedEnvelope> env =
      isoverify::ParseSignedEnvelope(*der, &rest);
  if (!env.ok()) return env.status();
  StatusOr<cert::CertPtr> r = cert::parseCertificate(root.der);
  if (!r.ok()) return r.status();
  return isoverify::pkcs7SignatureVerifyWithSignData(env->content, digest,
                                                     chunk, {*r});
}

TEST(SignatureFileTest, VerifiesForTheDigestItSigns) {
  TempDir dir;
  TestPki pki(dir.path());
  struct Case {
    const char* name;
    const testkit::Issued* root;
  } cases[] = {{"rsa", &pki.rsa_root}, {"sm2", &pki.sm2_root}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = LoadFileKey(dir / (std::string(c.name) + ".key"));
    ASSERT_TRUE(key.ok()) << key.status().message();
    auto certs = LoadChain(dir / (std::string(c.name) + "-chain.pem"));
    ASSERT_TRUE(certs.ok()) << certs.status().message();
    // The chain holds the signer's certificate and one more.
    EXPECT_EQ(certs->chain.size(), 2u);

    // Below the chunk threshold: the outer signer over the whole digest.
    auto small = BuildSignatureFile(**key, *certs, Digest(1), {});
    ASSERT_TRUE(small.ok());
    EXPECT_TRUE(small->starts_with("-----BEGIN PKCS7-----\n"));
    EXPECT_EQ(Verify(*small, *c.root, Digest(1), {}), OkStatus());
    // Another whole-file digest must fail the content comparison, not the chain check.
    EXPECT_EQ(Verify(*small, *c.root, Digest(2), {}).message(),
              "[ERR] pkcs#7: failed to compare code digest");

    // At and above it: the chunk signer over the chunk digest.
    auto big = BuildSignatureFile(**key, *certs, Digest(1), Digest(9));
    ASSERT_TRUE(big.ok());
    // With a chunk signer, the file is checked by the chunk digest alone, and digest is passed
    // empty.
    EXPECT_EQ(Verify(*big, *c.root, {}, Digest(9)), OkStatus());
    EXPECT_EQ(Verify(*big, *c.root, {}, Digest(8)).message(),
              "compare Signature different");
    // Under another root it is not trusted.
    const testkit::Issued& other =
        c.root == &pki.rsa_root ? pki.sm2_root : pki.rsa_root;
    // Trusting only the other algorithm's root, the verification must fail.
    EXPECT_FALSE(Verify(*small, other, Digest(1), {}).ok());
  }
}

TEST(SignatureFileTest, KeysTheServerRefuses) {
  TempDir dir;
  struct Case {
    testkit::KeyType type;
    const char* reason;
  } cases[] = {{testkit::KeyType::kP256, "the key must be RSA"}};
  for (const Case& c : cases) {
    auto key = testkit::NewKey(c.type);
    ASSERT_TRUE(key.ok());
    testing::WritePrivate(dir / "k.pem", *testkit::PrivateKeyPem(key->get()));
    auto loaded = LoadFileKey(dir / "k.pem");
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.status().message().find(c.reason), std::string::npos)
        << loaded.status().message();
  }
  testing::WriteText(dir / "open.pem", "x");
  ::chmod((dir / "open.pem").c_str(), 0644);
  auto open = LoadFileKey(dir / "open.pem");
  EXPECT_NE(open.status().message().find("must not be accessible to others"),
            std::string::npos);
  testing::WritePrivate(dir / "none.pem", "no key here");
  EXPECT_EQ(LoadFileKey(dir / "none.pem").status().message(),
            dir / "none.pem" + ": no unencrypted PEM private key");
  // The same file gives LoadChain no certificate either.
  EXPECT_EQ(LoadChain(dir / "none.pem").status().message(),
            dir / "none.pem" + ": no PEM certificate");
}

}  // namespace
}  // namespace tolvex::server

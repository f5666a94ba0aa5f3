#include "isoverify/signature_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "base/pem.h"
#include "cert/cert.h"
#include "isoverify/envelope.h"
#include "isoverify/pkcs7_verify.h"
#include "isoverify/signer_chain.h"
#include "isoverify/signing_key.h"
#include "testkit/test_pki.h"
#include "testkit/testing.h"

namespace tolvex::isoverify {
namespace {

using testkit::TempDir;

Bytes Digest(uint8_t fill) { return Bytes(32, fill); }

// What tolvex-iso-sign's verification says of text for these digests, with
// root as the only trusted certificate.
Status Verify(const std::string& text, const testkit::Issued& root,
              const Bytes& digest, const Bytes& chunk) {
  std::optional<Bytes> der = DecodeFirstPemBlock(text);
  if (!der) return Error("no PEM");
  ByteView rest;
  StatusOr<signedEnvelope> env = ParseSignedEnvelope(*der, &rest);
  if (!env.ok()) return env.status();
  StatusOr<cert::CertPtr> r = cert::parseCertificate(root.der);
  if (!r.ok()) return r.status();
  return pkcs7SignatureVerifyWithSignData(env->content, digest, chunk, {*r});
}

// A root and a signer it issued, of one kind of key.
struct Signer {
  testkit::Issued root, leaf;
};

Signer NewSigner(testkit::KeyType type, const std::string& name) {
  auto root = testkit::MakeRoot(type, name + " Writer Root");
  EXPECT_TRUE(root.ok());
  auto leaf = testkit::MakeLeaf(type, name + " Writer Signer", *root);
  EXPECT_TRUE(leaf.ok());
  return {std::move(root).value(), std::move(leaf).value()};
}

TEST(SignatureWriterTest, VerifiesForTheDigestItSigns) {
  TempDir dir;
  struct Case {
    const char* name;
    Signer signer;
  } cases[] = {{"rsa", NewSigner(testkit::KeyType::kRsa2048, "RSA")},
               {"sm2", NewSigner(testkit::KeyType::kSm2, "SM2")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string chain_file = dir / (std::string(c.name) + "-chain.pem");
    testkit::WriteText(chain_file, c.signer.leaf.pem + c.signer.root.pem);
    auto certs = LoadChain(chain_file);
    ASSERT_TRUE(certs.ok()) << certs.status().message();
    EXPECT_EQ(certs->chain.size(), 2u);
    EVP_PKEY_up_ref(c.signer.leaf.key.get());
    std::unique_ptr<SigningKey> key = KeyInMemory(
        UniquePtr<EVP_PKEY>(c.signer.leaf.key.get()), "the test key");

    // Below the chunk threshold: the outer signer over the whole digest.
    auto small = BuildSignatureFile(*key, *certs, Digest(1), {});
    ASSERT_TRUE(small.ok());
    EXPECT_TRUE(small->starts_with("-----BEGIN PKCS7-----\n"));
    EXPECT_EQ(Verify(*small, c.signer.root, Digest(1), {}), OkStatus());
    EXPECT_EQ(Verify(*small, c.signer.root, Digest(2), {}).message(),
              "[ERR] pkcs#7: failed to compare code digest");

    // At and above it: the chunk signer over the chunk digest.
    auto big = BuildSignatureFile(*key, *certs, Digest(1), Digest(9));
    ASSERT_TRUE(big.ok());
    EXPECT_EQ(Verify(*big, c.signer.root, {}, Digest(9)), OkStatus());
    EXPECT_EQ(Verify(*big, c.signer.root, {}, Digest(8)).message(),
              "compare Signature different");
    // Under another root it is not trusted.
    const Case& other = &c == &cases[0] ? cases[1] : cases[0];
    EXPECT_FALSE(Verify(*small, other.signer.root, Digest(1), {}).ok());
  }
}

TEST(SignatureWriterTest, AChainLoadsWholeOrNotAtAll) {
  TempDir dir;
  const Signer s = NewSigner(testkit::KeyType::kRsa2048, "Chain");
  const std::string& leaf = s.leaf.pem;
  const std::string& root = s.root.pem;
  std::string bad_base64 = root;
  bad_base64[bad_base64.find('\n') + 10] = '!';
  const std::string no_end = root.substr(0, root.rfind("-----END"));
  const std::string bad_der = EncodePem("CERTIFICATE", Bytes{0x30, 0x03, 0x02});
  auto key_pem = testkit::PrivateKeyPem(s.leaf.key.get());
  ASSERT_TRUE(key_pem.ok());

  struct Good {
    const char* reason;
    std::string text;
  } goods[] = {
      {"leaf and root", leaf + root},
      {"a key block is passed over", *key_pem + leaf + root},
      {"text around the blocks", "chain\n" + leaf + "\n" + root + "end\n"},
  };
  for (const Good& g : goods) {
    testkit::WriteText(dir / "chain.pem", g.text);
    auto certs = LoadChain(dir / "chain.pem");
    ASSERT_TRUE(certs.ok()) << g.reason << ": " << certs.status().message();
    EXPECT_EQ(certs->chain.size(), 2u) << g.reason;
    EXPECT_EQ(certs->chain[0], s.leaf.der) << g.reason;
    EXPECT_EQ(certs->chain[1], s.root.der) << g.reason;
  }

  const std::string f = dir / "chain.pem";
  struct Bad {
    const char* reason;
    std::string text;
    std::string message;
  } bads[] = {
      {"no PEM at all", "no key here", f + ": no PEM certificate"},
      {"only a key", *key_pem, f + ": no PEM certificate"},
      {"the second's base64 is broken", leaf + bad_base64,
       f + ": certificate 2 does not decode"},
      {"the second has no END line", leaf + no_end,
       f + ": certificate 2 does not decode"},
      {"the second is no certificate", leaf + bad_der,
       f + ": certificate 2 does not decode"},
      {"the signer's is no certificate", bad_der + root,
       f + ": certificate 1 does not decode"},
      {"a broken block between", leaf + bad_der + root,
       f + ": certificate 2 does not decode"},
  };
  for (const Bad& b : bads) {
    testkit::WriteText(f, b.text);
    EXPECT_EQ(LoadChain(f).status().message(), b.message) << b.reason;
  }
}

}  // namespace
}  // namespace tolvex::isoverify

/*
 * Tests the signature writer and LoadChain with RSA and SM2 signers. Files made by
 * BuildSignatureFile, or by SignParts then EncodeSignatureFile, must verify for exactly the digest
 * they sign, and LoadChain must load a PEM chain whole or fail. Each test makes a root and a leaf
 * with testkit, writes leaf then root to a chain file in a TempDir, loads it with LoadChain and
 * wraps the leaf key with KeyInMemory. Verify decodes the first PEM block, parses the envelope and
 * checks it with the root as the only trust anchor.
 */
#include "isoverify/signature_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "base/pem.h"
#include "cert/cert.h"
#include "isoverify/envelope.h"
#include "isoverify/oids.h"
#include "isoverify/pkcs7_verify.h"
#include "isoverify/signer_chain.h"
#include "isoverify/signing_key.h"
#include "testkit/test_pki.h"
#include "testkit/testing.h"

namespace tolvex::isoverify {
namespace {

using testkit::TempDir;

// A 32-byte digest of one repeated octet, so Digest(1) and Digest(2) differ in every byte.
Bytes Digest(uint8_t fill) { return Bytes(32, fill); }

// What tolvex-iso-sign's verification says of text for these digests, with
// root as the only trusted certificate.
Status Verify(const std::string& text, const testkit::Issued& root,
              const Bytes& digest, const Bytes& chunk) {
  std::optional<Bytes> der = DecodeFirstPemBlock(text);
  if (!der) return Error("no PEM");
  ByteView rest;
  // The octets after the first envelope land in rest and are not checked here.
  StatusOr<signedEnvelope> env = ParseSignedEnvelope(*der, &rest);
  if (!env.ok()) return env.status();
  StatusOr<cert::CertPtr> r = cert::parseCertificate(root.der);
  if (!r.ok()) return r.status();
  // Exactly one of digest and chunk is meant to be non-empty: the whole-file checks pass an empty
  // chunk, the chunk checks an empty digest.
  return pkcs7SignatureVerifyWithSignData(env->content, digest, chunk, {*r});
}

// A root and a signer it issued, of one kind of key.
struct Signer {
  testkit::Issued root, leaf;
};

Signer NewSigner(testkit::KeyType type, const std::string& name) {
  auto root = testkit::MakeRoot(type, name + " Writer Root");
  // EXPECT rather than ASSERT, because gtest's ASSERT can only return from a void function.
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
    // KeyInMemory takes over the pointer while leaf.key still owns it, so one more reference is
    // taken to keep the counts balanced.
    EVP_PKEY_up_ref(c.signer.leaf.key.get());
    std::unique_ptr<SigningKey> key = KeyInMemory(
        UniquePtr<EVP_PKEY>(c.signer.leaf.key.get()), "the test key");

    // Below the chunk threshold: the outer signer over the whole digest.
    auto small = BuildSignatureFile(*key, *certs, Digest(1), {});
    ASSERT_TRUE(small.ok());
    EXPECT_TRUE(small->starts_with("-----BEGIN PKCS7-----\n"));
    EXPECT_EQ(Verify(*small, c.signer.root, Digest(1), {}), OkStatus());
    // The whole-file signer reports a digest mismatch with this message.
    EXPECT_EQ(Verify(*small, c.signer.root, Digest(2), {}).message(),
              "[ERR] pkcs#7: failed to compare code digest");

    // At and above it: the chunk signer over the chunk digest.
    auto big = BuildSignatureFile(*key, *certs, Digest(1), Digest(9));
    ASSERT_TRUE(big.ok());
    EXPECT_EQ(Verify(*big, c.signer.root, {}, Digest(9)), OkStatus());
    // The chunk signer reports its mismatch with a different message from the whole-file one.
    EXPECT_EQ(Verify(*big, c.signer.root, {}, Digest(8)).message(),
              "compare Signature different");
    // Under another root it is not trusted.
    const Case& other = &c == &cases[0] ? cases[1] : cases[0];
    EXPECT_FALSE(Verify(*small, other.signer.root, Digest(1), {}).ok());
  }
}

// Signed once, encoded twice: without a token the file is what
// BuildSignatureFile makes (RSA signatures are deterministic); with one,
// the token sits in the stamped signer info only and the verification is
// unchanged.
TEST(SignatureWriterTest, ATokenJoinsTheSignerInfoItStamps) {
  TempDir dir;
  const Signer s = NewSigner(testkit::KeyType::kRsa2048, "Token");
  testkit::WriteText(dir / "chain.pem", s.leaf.pem + s.root.pem);
  auto certs = LoadChain(dir / "chain.pem");
  ASSERT_TRUE(certs.ok());
  EVP_PKEY_up_ref(s.leaf.key.get());
  std::unique_ptr<SigningKey> key =
      KeyInMemory(UniquePtr<EVP_PKEY>(s.leaf.key.get()), "the test key");
  // Any DER stands for the token here; the server's tests use real ones.
  const Bytes token = {0x30, 0x05, 0x06, 0x03, 0x2a, 0x03, 0x04};
  // Both shapes are checked: a single signer over the whole file, and a chunk signer.
  for (bool chunk : {false, true}) {
    SCOPED_TRACE(chunk ? "chunk signer" : "whole file");
    const Bytes chunk_digest = chunk ? Digest(9) : Bytes();
    auto parts = SignParts(*key, *certs, Digest(1), chunk_digest);
    ASSERT_TRUE(parts.ok());
    // Comparing data() pointers checks that StampedSignature views the stored signature of the
    // right signer, not an equal copy.
    EXPECT_EQ(
        parts->StampedSignature().data(),
        chunk ? parts->chunk->signature.data() : parts->first.signature.data());
    auto plain = BuildSignatureFile(*key, *certs, Digest(1), chunk_digest);
    ASSERT_TRUE(plain.ok());
    // This equality holds only because the RSA signatures are deterministic; SignParts and
    // BuildSignatureFile sign separately.
    EXPECT_EQ(EncodeSignatureFile(*parts, {}), *plain);

    const std::string stamped = EncodeSignatureFile(*parts, token);
    // The token sits in unauthenticated attributes, outside the signed octets, so the same
    // verification still succeeds.
    EXPECT_EQ(
        Verify(stamped, s.root, chunk ? Bytes() : Digest(1), chunk_digest),
        OkStatus());
    std::optional<Bytes> der = DecodeFirstPemBlock(stamped);
    ASSERT_TRUE(der.has_value());
    // The expected attribute: a SEQUENCE of the OID and a SET holding the token. Its length counts
    // two 2-octet headers plus both contents; with the 7-octet token it is 11 plus the OID length.
    // Single-octet lengths hold only below 128.
    Bytes attribute = {
        0x30,
        static_cast<uint8_t>(4 + oidSignatureTimeStampToken.size() +
                             token.size()),
        0x06, static_cast<uint8_t>(oidSignatureTimeStampToken.size())};
    attribute.insert(attribute.end(), oidSignatureTimeStampToken.begin(),
                     oidSignatureTimeStampToken.end());
    attribute.push_back(0x31);
    attribute.push_back(static_cast<uint8_t>(token.size()));
    attribute.insert(attribute.end(), token.begin(), token.end());
    // The attribute ends the stamped signer info, which ends the file
    // (whole file) or the chunk signer attribute, which ends the file too.
    ASSERT_GE(der->size(), attribute.size());
    // The file's DER must end with exactly this attribute.
    EXPECT_TRUE(std::equal(attribute.begin(), attribute.end(),
                           der->end() - attribute.size()));
  }
}

TEST(SignatureWriterTest, AChainLoadsWholeOrNotAtAll) {
  TempDir dir;
  const Signer s = NewSigner(testkit::KeyType::kRsa2048, "Chain");
  const std::string& leaf = s.leaf.pem;
  const std::string& root = s.root.pem;
  std::string bad_base64 = root;
  // Breaks the root's base64 ten characters into its first body line.
  bad_base64[bad_base64.find('\n') + 10] = '!';
  // Keeps the root block but cuts it off before its END line.
  const std::string no_end = root.substr(0, root.rfind("-----END"));
  // A well-formed CERTIFICATE block whose bytes are not a certificate.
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

  // Each failure message starts with the file's path.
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
  // Only the message is compared; the file is rewritten for each case.
  for (const Bad& b : bads) {
    testkit::WriteText(f, b.text);
    EXPECT_EQ(LoadChain(f).status().message(), b.message) << b.reason;
  }
}

}  // namespace
}  // namespace tolvex::isoverify

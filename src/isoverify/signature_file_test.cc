#include "isoverify/signature_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/pem.h"
#include "cert/cert.h"
#include "cert/trust_store.h"
#include "sha256/sha256.h"
#include "signkit/signfile_builder.h"
#include "testkit/test_pki.h"

namespace tolvex::isoverify {
namespace {

Bytes Digest(std::string_view seed) {
  return std::move(sha256::Sha256(AsBytes(seed))).value();
}

// The SM2 signer of these tests and its root, which only the stores that a
// test makes hold.
struct CheckSigner {
  testkit::Issued root, leaf;
};
const CheckSigner& Signer() {
  static const CheckSigner* signer = [] {
    auto root = testkit::MakeRoot(testkit::KeyType::kSm2, "Check Root");
    if (!root.ok()) std::abort();
    auto l = testkit::MakeLeaf(testkit::KeyType::kSm2, "Check Leaf", *root);
    if (!l.ok()) std::abort();
    return new CheckSigner{std::move(root).value(), std::move(l).value()};
  }();
  return *signer;
}

// One envelope signed over digest by Signer's leaf.
Bytes EnvelopeOver(ByteView digest) {
  const testkit::Issued& leaf = Signer().leaf;
  StatusOr<Bytes> si = signkit::SignerInfoOf(leaf, digest);
  if (!si.ok()) std::abort();
  return signkit::BuildEnvelope(
      signkit::SignedDataOf(digest, {leaf.der}, {*si}));
}

Bytes Cat(Bytes a, ByteView b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Outcome {
  Status status;
  std::string out;
};

// A store that trusts nothing: no signer of these tests chains to it.
const cert::TrustStore& NoRoots() {
  static const cert::TrustStore* store = new cert::TrustStore();
  return *store;
}

Outcome Check(std::string_view sign_file, ByteView digest,
              Anchor anchor = NoRoots()) {
  ::testing::internal::CaptureStdout();
  Status s = VerifySignatureFile(AsBytes(sign_file), digest, {}, anchor);
  return {s, ::testing::internal::GetCapturedStdout()};
}

const char kExtract[] = "extract sign file failed!";
const char kPkcs7[] = "failed to verify pkcs7";
const char kCodeDigest[] = "[ERR] pkcs#7: failed to compare code digest";

TEST(VerifySignatureFileTest, UnreadableFilesFailSilently) {
  const Bytes a = Digest("a");
  const Bytes good = EnvelopeOver(a);
  Bytes version2 = EnvelopeOver(a);
  // The SignedData's Version INTEGER: 02 01 01 right after the [0] header.
  const Bytes version_one = {0x02, 0x01, 0x01};
  auto at = std::search(version2.begin(), version2.end(), version_one.begin(),
                        version_one.end());
  ASSERT_NE(at, version2.end());
  at[2] = 0x02;

  const struct {
    std::string file;
    const char* message;
    const char* reason;
  } cases[] = {
      {"", kExtract, "empty file"},
      {"no signature here\n", kExtract, "plain text"},
      {"-----BEGIN PKCS7-----\n-----END PKCS7-----\n", kExtract, "empty body"},
      {"-----BEGIN PKCS7-----\n#%!\n-----END PKCS7-----\n", kExtract,
       "body that is no base64"},
      {ToString(good), kExtract, "DER without armour"},
      {EncodePem("PKCS7", ToBytes("garbage")), kPkcs7, "garbage body"},
      {EncodePem("PKCS7", Cat(good, Bytes{0x01, 0x02, 0x03})), kPkcs7,
       "a valid envelope and a few stray octets"},
      {EncodePem("PKCS7", Cat(good, ByteView(good).first(good.size() - 1))),
       kPkcs7, "a damaged second envelope"},
      {EncodePem("PKCS7", version2), kPkcs7, "SignedData Version 2"},
  };
  for (const auto& c : cases) {
    Outcome o = Check(c.file, a);
    EXPECT_EQ(o.status, Error(c.message)) << c.reason;
    EXPECT_EQ(o.out, "") << c.reason;
    // The report tells the two layers apart without the message.
    VerifyReport report;
    report.level = 7;
    EXPECT_EQ(
        VerifySignatureFile(AsBytes(c.file), a, {}, Anchor::kNone, &report),
        Error(c.message))
        << c.reason;
    EXPECT_EQ(report.failure, c.message == kExtract ? VerifyFailure::kNoPemBlock
                                                    : VerifyFailure::kEnvelope)
        << c.reason;
    EXPECT_EQ(report.level, 0) << c.reason;
  }
}

TEST(VerifySignatureFileTest, ADecodedFileVerifiesLikeTheWholeCheck) {
  const Bytes a = Digest("a");
  StatusOr<DecodedSignatureFile> decoded =
      DecodeSignatureFile(AsBytes(EncodePem("PKCS7", EnvelopeOver(a))));
  ASSERT_TRUE(decoded.ok()) << decoded.status().message();
  // Moved, the envelope still views the body it owns.
  DecodedSignatureFile moved = std::move(*decoded);
  VerifyReport report;
  EXPECT_TRUE(
      VerifyDecodedSignature(moved, a, {}, Anchor::kNone, &report).ok());
  EXPECT_EQ(report.failure, VerifyFailure::kNone);
  EXPECT_EQ(report.level, 1);
  EXPECT_EQ(VerifyDecodedSignature(moved, Digest("b"), {}, Anchor::kNone),
            Error(StatusCode::kRefused, kCodeDigest));
}

TEST(VerifySignatureFileTest, ARefusedSignatureIsToldByItsCode) {
  Outcome o = Check(EncodePem("PKCS7", EnvelopeOver(Digest("a"))), Digest("b"));
  EXPECT_EQ(o.status, Error(StatusCode::kRefused, kCodeDigest));
  EXPECT_EQ(o.out, "");
}

TEST(VerifySignatureFileTest, OnlyTheTrustedStoreAnchorsASigner) {
  const std::string file = EncodePem("PKCS7", EnvelopeOver(Digest("a")));
  Outcome anchored = Check(file, Digest("a"));
  EXPECT_EQ(anchored.status.code(), StatusCode::kRefused);
  EXPECT_TRUE(anchored.status.message().starts_with(
      "[ERR] pkcs#7: the sign certificate is not trusted"))
      << anchored.status.message();
  // The store passed in decides, and nothing else: one that holds the root
  // accepts the signer.
  StatusOr<cert::CertPtr> root = cert::parseCertificate(Signer().root.der);
  ASSERT_TRUE(root.ok());
  const cert::TrustStore store = cert::TrustStoreOf({*root});
  EXPECT_TRUE(Check(file, Digest("a"), store).status.ok());
  EXPECT_EQ(Check(file, Digest("b"), store).status,
            Error(StatusCode::kRefused, kCodeDigest));
  EXPECT_TRUE(Check(file, Digest("a"), Anchor::kNone).status.ok());
  EXPECT_EQ(Check(file, Digest("b"), Anchor::kNone).status,
            Error(StatusCode::kRefused, kCodeDigest));
}

TEST(VerifySignatureFileTest, OnlyTheFirstBlockAndTheFirstEnvelopeCount) {
  const Bytes a = Digest("a");
  const Bytes b = Digest("b");
  // Two envelopes: the second signs b, but only the first (over a) is
  // verified.
  Outcome o =
      Check(EncodePem("PKCS7", Cat(EnvelopeOver(a), EnvelopeOver(b))), b);
  EXPECT_EQ(o.status, Error(StatusCode::kRefused, kCodeDigest));

  // Comment lines before the first block; a second block after it, which is
  // not looked at whether it is garbage or a signature.
  std::string first = EncodePem("PKCS7", EnvelopeOver(a));
  o = Check("# signature of a.iso\n# made today\n" + first +
                EncodePem("CERTIFICATE", ToBytes("junk")),
            b);
  EXPECT_EQ(o.status, Error(StatusCode::kRefused, kCodeDigest));
  o = Check(EncodePem("PKCS7", ToBytes("junk")) + first, a);
  EXPECT_EQ(o.status, Error(kPkcs7));
}

}  // namespace
}  // namespace tolvex::isoverify

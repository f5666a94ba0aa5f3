#include "isoverify/time_stamp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cert/trust_store.h"
#include "isoverify/oids.h"
#include "isoverify/signature_file.h"
#include "sha256/sha256.h"
#include "signkit/signfile_builder.h"
#include "testkit/test_pki.h"
#include "tsp/testing.h"

namespace tolvex::isoverify {
namespace {

using tsp::testing::Must;

// An RSA signer and its root, and a time-stamp authority under a root of
// its own that no store of these tests holds.
struct Pki {
  testkit::Issued root, leaf, tsa_root, tsa;
  std::unique_ptr<tsp::TsaIssuer> issuer;
};
const Pki& ThePki() {
  static const Pki* pki = [] {
    auto* p = new Pki;
    p->root = Must(testkit::MakeRoot(testkit::KeyType::kRsa2048, "Stamp Root"));
    p->leaf = Must(
        testkit::MakeLeaf(testkit::KeyType::kRsa2048, "Stamp Leaf", p->root));
    p->tsa_root = tsp::testing::Root("Stamp TSA Root", 5);
    p->tsa = tsp::testing::Tsa(tsp::testing::Usage::kCritical, 9, p->tsa_root);
    p->issuer = tsp::testing::Issuer(p->tsa);
    return p;
  }();
  return *pki;
}

Bytes Digest(std::string_view seed) {
  return Must(sha256::Sha256(AsBytes(seed)));
}

using Stamp = std::function<StatusOr<Bytes>(ByteView)>;

// A good stamp over the signature value; others for the faults.
StatusOr<Bytes> GoodStamp(ByteView signature) {
  return tsp::testing::StampWith(*ThePki().issuer, signature);
}

// The signature file of the leaf over digest: a whole-file signer, or with
// chunk the outer signer over digest and a chunk signer over chunk; stamp
// (when set) goes to the chunk signer if there is one, else to the first
// signer info, and extra attributes after it.
std::string SignFile(ByteView digest, Stamp stamp, ByteView chunk = {},
                     std::vector<Bytes> extra = {}) {
  const testkit::Issued& leaf = ThePki().leaf;
  signkit::SignerSpec inner = signkit::SignerOf(leaf, chunk);
  signkit::SignerSpec outer = signkit::SignerOf(leaf, digest);
  signkit::SignerSpec& stamped = chunk.empty() ? outer : inner;
  stamped.time_stamp = std::move(stamp);
  stamped.unauthenticated_attributes = std::move(extra);
  if (!chunk.empty()) {
    outer.unauthenticated_attributes.insert(
        outer.unauthenticated_attributes.begin(),
        signkit::ChunkSignerAttribute(Must(signkit::BuildSignerInfo(inner))));
  }
  Bytes si = Must(signkit::BuildSignerInfo(outer));
  return signkit::ArmorPem(signkit::BuildEnvelope(
      signkit::SignedDataOf(digest, {leaf.der, ThePki().root.der}, {si})));
}

struct Checked {
  Status status;
  VerifyReport report;
};

Checked Check(const std::string& file, ByteView digest, Anchor anchor,
              ByteView chunk = {}) {
  Checked c;
  c.status =
      VerifySignatureFile(AsBytes(file), chunk.empty() ? digest : ByteView(),
                          chunk, anchor, &c.report);
  return c;
}

const cert::TrustStore& SignerStore() {
  static const cert::TrustStore* store = new cert::TrustStore(
      cert::TrustStoreOf({Must(cert::parseCertificate(ThePki().root.der))}));
  return *store;
}

TEST(TimeStampTest, AGoodTokenIsFoundAndTheAnswerAccepted) {
  const Bytes d = Digest("whole");
  Checked c = Check(SignFile(d, GoodStamp), d, Anchor::kNone);
  ASSERT_TRUE(c.status.ok()) << c.status.message();
  EXPECT_EQ(c.report.level, 1);
  EXPECT_FALSE(c.report.chunk_signer);
  EXPECT_EQ(c.report.time_stamp.presence, TokenPresence::kOne);
  EXPECT_FALSE(c.report.time_stamp.token.empty());
  EXPECT_EQ(c.report.certificates.size(), 2u);
  EXPECT_TRUE(CheckTokenUnanchored(c.report.time_stamp).ok());
}

TEST(TimeStampTest, TheChunkSignersTokenIsTheOneFound) {
  const Bytes d = Digest("outer"), chunk = Digest("chunk");
  Checked c = Check(SignFile(d, GoodStamp, chunk), d, Anchor::kNone, chunk);
  ASSERT_TRUE(c.status.ok()) << c.status.message();
  EXPECT_TRUE(c.report.chunk_signer);
  EXPECT_EQ(c.report.time_stamp.presence, TokenPresence::kOne);
}

TEST(TimeStampTest, NoTokenNoChange) {
  const Bytes d = Digest("plain");
  Checked c = Check(SignFile(d, nullptr), d, Anchor::kNone);
  ASSERT_TRUE(c.status.ok()) << c.status.message();
  EXPECT_EQ(c.report.time_stamp.presence, TokenPresence::kNone);
}

TEST(TimeStampTest, AnAnswerWithABadTokenIsRefused) {
  const Bytes d = Digest("refused");
  const Stamp other = [](ByteView) { return GoodStamp(AsBytes("other")); };
  const Stamp garbled = [](ByteView) {
    return StatusOr<Bytes>(Bytes{0x30, 0x03, 0x02, 0x01, 0x01});
  };
  const Stamp altered = [](ByteView signature) {
    StatusOr<Bytes> token = GoodStamp(signature);
    if (token.ok()) token->back() ^= 0x01;
    return token;
  };
  const Bytes second = signkit::TimeStampTokenAttribute(
      Must(tsp::testing::StampWith(*ThePki().issuer, AsBytes("x"))));
  const Bytes not_a_set = signkit::RawAttribute(oidSignatureTimeStampToken,
                                                Must(GoodStamp(AsBytes("x"))));
  struct Case {
    const char* reason;
    Stamp stamp;
    std::vector<Bytes> extra;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"token over another signature",
       other,
       {},
       "[ERR] pkcs#7: time-stamp token: message imprint does not match"},
      {"garbled token",
       garbled,
       {},
       "[ERR] pkcs#7: time-stamp token: malformed"},
      {"token's signature altered",
       altered,
       {},
       "[ERR] pkcs#7: time-stamp token: signature does not verify"},
      {"two token attributes", GoodStamp, {second}, kMsgTokenNotOne},
      {"a token attribute without its SET",
       nullptr,
       {not_a_set},
       kMsgTokenNotOne},
  };
  for (const Case& c : cases) {
    Checked checked =
        Check(SignFile(d, c.stamp, {}, c.extra), d, Anchor::kNone);
    EXPECT_EQ(checked.status.code(), StatusCode::kRefused) << c.reason;
    EXPECT_EQ(checked.status.message(), c.message) << c.reason;
    // tolvex-iso-sign's verification never looks at the token.
    EXPECT_TRUE(
        Check(SignFile(d, c.stamp, {}, c.extra), d, SignerStore()).status.ok())
        << c.reason;
  }
}

TEST(TimeStampTest, ATamperedFileWithATokenIsRefusedByTheTokensNestedTry) {
  // The token is an unknown unsigned attribute holding a SignedData, so
  // tolvex-iso-sign's verification tries it as a nested signature once the
  // outer one fails; its message is then the one printed.
  const Bytes d = Digest("signed");
  const std::string file = SignFile(d, GoodStamp);
  Checked c = Check(file, Digest("tampered"), SignerStore());
  // The token's SignedData holds a TSTInfo, not a digest record.
  EXPECT_EQ(c.status.message(),
            "[ERR] pkcs#7: failed to parse the sign description");
  // The report tells the level that holds the token, for front ends that
  // word their own verdicts: the file does not match.
  EXPECT_EQ(c.report.failure, VerifyFailure::kCodeDigest);
  EXPECT_EQ(c.report.level, 1);
}

}  // namespace
}  // namespace tolvex::isoverify

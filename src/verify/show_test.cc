/*
 * Tests InspectSignatureFile, ShownText and ShownJson against signature files built in the test
 * itself. One file is well-formed, with a chunk signer and a nested SM2 level. The others are
 * malformed, and each must yield exactly one problem at a named place. The keys and certificates
 * come from one PKI of RSA and SM2 roots and leaves, created on first use and never freed. Every
 * file is PEM-armored before it is inspected, so the expected offsets count into the decoded DER
 * body.
 */
#include "verify/show.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/der.h"
#include "base/pem.h"
#include "signkit/signfile_builder.h"
#include "testkit/test_pki.h"

namespace tolvex::verify {
namespace {

using testkit::Issued;

// Aborts on a failed status instead of returning it, so a fixture that cannot be built stops the
// test binary rather than feeding empty values into later assertions.
Issued Must(StatusOr<Issued> issued) {
  if (!issued.ok()) std::abort();
  return std::move(issued).value();
}
Bytes Must(StatusOr<Bytes> b) {
  if (!b.ok()) std::abort();
  return std::move(b).value();
}

// Members initialize in declaration order, so each root exists before the leaf that MakeLeaf
// issues under it; putting a leaf above its root would pass an unbuilt root.
struct Pki {
  Issued rsa_root =
      Must(testkit::MakeRoot(testkit::KeyType::kRsa2048, "Show RSA Root"));
  Issued rsa =
      Must(testkit::MakeLeaf(testkit::KeyType::kRsa2048, "Show RSA", rsa_root));
  Issued sm2_root =
      Must(testkit::MakeRoot(testkit::KeyType::kSm2, "Show SM2 Root"));
  Issued sm2 =
      Must(testkit::MakeLeaf(testkit::KeyType::kSm2, "Show SM2", sm2_root));
};
// Built once on first use and never freed, so key generation runs once per process and the
// certificates outlive every test.
const Pki& P() {
  static const Pki* pki = new Pki;
  return *pki;
}

// Distinct fill bytes keep the whole-file digest apart from the chunk digest: 32 bytes of 0x11
// hex-encode to 64 '1' characters, the code_digest expected at level 1.
const Bytes kWhole(32, 0x11);
const Bytes kChunk(32, 0x22);

// RSA outer signer over kWhole with a chunk signer over kChunk and a nested
// SM2 signature; the SM2 level carries a signing time.
Bytes NestedWithChunk() {
  const Pki& p = P();
  signkit::SignerSpec inner = signkit::SignerOf(p.sm2, kWhole);
  // Appends a signingTime attribute (OID 1.2.840.113549.1.9.5) holding the UTCTime 250102030405Z;
  // level 2 must show it as "2025-01-02 03:04:05Z".
  inner.trailing_attributes = {der::Encode(der::kSequence, [] {
    der::Writer w;
    w.AddOid(der::OidFromText("1.2.840.113549.1.9.5"));
    w.AddElement(der::kSet,
                 der::Encode(der::kUtcTime, AsBytes("250102030405Z")));
    return w.Take();
  }())};
  Bytes inner_sd =
      signkit::SignedDataOf(kWhole, {p.sm2.der, p.sm2_root.der},
                            {Must(signkit::BuildSignerInfo(inner))});
  Bytes chunk = Must(signkit::SignerInfoOf(p.rsa, kChunk));
  // The chunk signer goes first and the nested signature second, so they become attributes 1 and
  // 2; the expected origin "level 1, signer info 1, attribute 2" depends on this order.
  Bytes outer = Must(
      signkit::SignerInfoOf(p.rsa, kWhole,
                            {signkit::ChunkSignerAttribute(chunk),
                             signkit::NestedSignatureAttribute(inner_sd)}));
  return signkit::BuildEnvelope(
      signkit::SignedDataOf(kWhole, {p.rsa.der, p.rsa_root.der}, {outer}));
}

TEST(ShowTest, EveryLevelWithItsCertificatesAndSigners) {
  const std::string pem = signkit::ArmorPem(NestedWithChunk());
  ShownFile f = InspectSignatureFile("x_sign", AsBytes(pem));
  // The streamed message runs only when the expectation fails, that is when problems is non-empty,
  // so front() is never called on an empty vector.
  EXPECT_TRUE(f.problems.empty())
      << f.problems.front().where << ": " << f.problems.front().message;
  EXPECT_EQ(f.envelopes, 1u);
  ASSERT_EQ(f.first.size(), 1u);
  const ShownLevel& l1 = f.first.front();
  EXPECT_EQ(l1.level, 1);
  EXPECT_EQ(l1.offset, 0u);
  EXPECT_EQ(l1.checked, "the chunk signer of signer info 1");
  EXPECT_EQ(l1.code_digest, std::string(64, '1'));
  ASSERT_EQ(l1.certificates.size(), 2u);
  ASSERT_TRUE(l1.certificates[0].text);
  EXPECT_EQ(l1.certificates[0].text->subject, "CN=Show RSA");
  EXPECT_EQ(l1.certificates[1].text->subject, "CN=Show RSA Root");
  ASSERT_EQ(l1.signer_infos.size(), 1u);
  const ShownSigner& s = l1.signer_infos[0];
  EXPECT_EQ(s.issuer, "CN=Show RSA Root");
  // 256 octets is the length of an RSA-2048 signature value.
  EXPECT_EQ(s.signature_size, 256u);
  EXPECT_EQ(s.message_digests.size(), 1u);
  ASSERT_EQ(s.chunk_signer.size(), 1u);
  ASSERT_EQ(s.unauthenticated.size(), 2u);
  EXPECT_EQ(s.unauthenticated[0].role, "chunk signer");
  EXPECT_EQ(s.unauthenticated[1].role, "nested signature");
  EXPECT_EQ(s.unauthenticated[1].nested_level, 2);

  ASSERT_EQ(l1.nested.size(), 1u);
  const ShownLevel& l2 = l1.nested.front();
  EXPECT_EQ(l2.level, 2);
  // The nested SignedData sits inside the outer one, so its offset is past byte 0.
  EXPECT_GT(l2.offset, 0u);
  EXPECT_EQ(l2.origin, "level 1, signer info 1, attribute 2");
  EXPECT_EQ(l2.checked, "signer info 1");
  EXPECT_EQ(l2.certificates[0].text->key, "SM2");
  EXPECT_EQ(l2.signer_infos[0].signing_time, "2025-01-02 03:04:05Z");

  const std::string text = ShownText(f);
  // The text form indents level 2 by two spaces, one step per depth, and names its origin and byte
  // offset in parentheses.
  EXPECT_NE(
      text.find("\n  level 2 (level 1, signer info 1, attribute 2, byte " +
                std::to_string(l2.offset) + "): SignedData version 1\n"),
      std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with(
      "x_sign: well-formed; level 1 is checked through the chunk signer of "
      "signer info 1\n"))
      << text;

  nlohmann::json j = nlohmann::json::parse(ShownJson(f));
  EXPECT_EQ(j["well_formed"], true);
  EXPECT_EQ(j["signature"]["nested"][0]["level"], 2);
  // A chunk signer has index 0, and the JSON shows it as null.
  EXPECT_EQ(j["signature"]["signer_infos"][0]["chunk_signer"]["index"],
            nullptr);
  EXPECT_EQ(j["signature"]["certificates"][1]["subject"], "CN=Show RSA Root");
}

TEST(ShowTest, AMalformedFileSaysWhereItBroke) {
  const Pki& p = P();
  const Bytes signer = Must(signkit::SignerInfoOf(p.rsa, kWhole));
  const Bytes good = signkit::BuildEnvelope(
      signkit::SignedDataOf(kWhole, {p.rsa.der}, {signer}));
  // A SEQUENCE holding only INTEGER 1: well-formed DER that cannot parse as a certificate.
  const Bytes bad_cert = {0x30, 0x03, 0x02, 0x01, 0x01};
  const auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The outer level is sound; the bad certificate sits in the SignedData nested in its signer
  // info, so the problem is reported at "level 2, certificate 1".
  const Bytes nested_bad = signkit::BuildEnvelope(signkit::SignedDataOf(
      kWhole, {p.rsa.der},
      {Must(signkit::SignerInfoOf(
          p.rsa, kChunk,
          {signkit::NestedSignatureAttribute(
              signkit::SignedDataOf(kWhole, {bad_cert}, {signer}))}))}));
  // Where offset is nullopt only its presence is checked. For "envelope 2" the offset is
  // good.size(), because the stray octets 05 00 begin right after the first envelope.
  const struct {
    std::string file;
    std::string where;
    std::optional<size_t> offset;
    const char* reason;
  } cases[] = {
      {"no signature here\n", "PEM", std::nullopt, "no PEM block"},
      {signkit::ArmorPem(ToBytes("garbage")), "envelope 1", 0, "not DER"},
      {signkit::ArmorPem(cat(good, {0x05, 0x00})), "envelope 2", good.size(),
       "stray octets after the envelope"},
      {signkit::ArmorPem(signkit::BuildEnvelope(
           signkit::SignedDataOf(kWhole, {p.rsa.der, bad_cert}, {signer}))),
       "level 1, certificate 2", std::nullopt, "a damaged second certificate"},
      {signkit::ArmorPem(signkit::BuildEnvelope(
           signkit::SignedDataOf(kWhole, {p.rsa.der}, {}))),
       "level 1", 0, "no signer info"},
      {signkit::ArmorPem(signkit::BuildEnvelope(signkit::BuildSignedData(
           {.content_info = bad_cert,
            .certificates = std::vector<Bytes>{p.rsa.der},
            .signer_infos = {signer}}))),
       "level 1, signed content", std::nullopt, "content of no use"},
      {signkit::ArmorPem(nested_bad), "level 2, certificate 1", std::nullopt,
       "a nested level's certificate"},
  };
  for (const auto& c : cases) {
    ShownFile f = InspectSignatureFile("x_sign", AsBytes(c.file));
    // Each malformed file must report exactly one problem, not a cascade.
    ASSERT_EQ(f.problems.size(), 1u) << c.reason;
    EXPECT_EQ(f.problems[0].where, c.where) << c.reason;
    if (c.offset) {
      EXPECT_EQ(f.problems[0].offset, c.offset) << c.reason;
    }
    // Every problem after the PEM stage carries an offset, since only a decoded body has bytes to
    // count.
    if (c.where != "PEM") {
      EXPECT_TRUE(f.problems[0].offset) << c.reason;
    }
    const std::string text = ShownText(f);
    // The outcome line follows the levels on a line of its own, hence the leading line break.
    EXPECT_NE(text.find("\nx_sign: malformed: " + c.where), std::string::npos)
        << c.reason << "\n"
        << text;
    EXPECT_EQ(nlohmann::json::parse(ShownJson(f))["well_formed"], false)
        << c.reason;
  }
}

}  // namespace
}  // namespace tolvex::verify

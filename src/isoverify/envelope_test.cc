/*
 * Tests the envelope, signer info, sign description and content info decoders against DER built by
 * hand. Good inputs check which fields land where, absent versus empty sets and ignored trailers;
 * tables of bad inputs check that each structural fault is refused, by both ParseEnvelopes and
 * ParseFirstEnvelope for bodies. Decoded records view the test's buffers, so those buffers are
 * kept alive while the records are used.
 */
#include "isoverify/envelope.h"

#include <gtest/gtest.h>

#include "isoverify/content.h"
#include "isoverify/oids.h"
#include "isoverify/signer_info.h"
#include "isoverify/testing.h"

namespace tolvex::isoverify {
namespace {

using namespace testing;  // NOLINT: the DER builders

// Content octets from dotted text; the signer infos only need identifiers that decode.
const Bytes kSha256 = der::OidFromText("2.16.840.1.101.3.4.2.1");
const Bytes kRsa = der::OidFromText("1.2.840.113549.1.1.1");

Bytes SignedDataOid() { return Oid(oidSignedData); }

// Version, an IssuerAndSerialNumber with an empty issuer and serial 5, two algorithms without
// parameters and a three-octet EncryptedDigest: no attribute sets at all.
Bytes MinimalSignerInfo() {
  return Seq({Int(1), Seq({Seq({}), Int(5)}), Seq({Oid(kSha256)}),
              Seq({Oid(kRsa)}), Oct({1, 2, 3})});
}

// The content info of an empty digest, whose [0] holds 30 05 02 01 01 04 00.
Bytes ContentInfoDer() {
  return setContentInfo(marshalElfSignDescription({})).Marshal();
}

// A SignedData of the given version with one (fake) certificate and one
// signer info.
Bytes MinimalSignedData(int64_t version = 1) {
  // The certificate is an empty SEQUENCE; decoding counts it without parsing it as a certificate.
  return Seq({Int(version), Set({}), ContentInfoDer(), Ctx(0, {Seq({})}),
              Set({MinimalSignerInfo()})});
}

// Puts a SignedData under the signedData type and an explicit [0], the shape NextEnvelope accepts
// when its Version is 1.
Bytes Envelope(const Bytes& signed_data) {
  return Seq({SignedDataOid(), Ctx(0, {signed_data})});
}

TEST(ParseEnvelopesTest, DecodesEveryEnvelopeOfTheBody) {
  Bytes first = Envelope(MinimalSignedData());
  // No [0] certificates, one digest algorithm and two signer infos, so every count differs from
  // the first envelope's.
  Bytes second =
      Envelope(Seq({Int(1), Set({Seq({Oid(kSha256)})}), ContentInfoDer(),
                    Set({MinimalSignerInfo(), MinimalSignerInfo()})}));
  Bytes body = Cat({first, second});
  StatusOr<std::vector<signedEnvelope>> envs = ParseEnvelopes(body);
  ASSERT_TRUE(envs.ok()) << envs.status().message();
  ASSERT_EQ(envs->size(), 2u);

  const signedEnvelope& e0 = (*envs)[0];
  // Raw is the full encoding, tag and length included, so it equals the bytes built.
  EXPECT_EQ(Bytes(e0.Raw.begin(), e0.Raw.end()), first);
  EXPECT_EQ(e0.content.Version, 1);
  EXPECT_TRUE(e0.content.DigestAlgorithms.empty());
  EXPECT_EQ(Bytes(e0.content.ContentInfo.full.begin(),
                  e0.content.ContentInfo.full.end()),
            ContentInfoDer());
  ASSERT_TRUE(e0.content.Certificates.has_value());
  EXPECT_EQ(e0.content.Certificates->size(), 1u);
  EXPECT_FALSE(e0.content.RevocationLists.has_value());
  ASSERT_TRUE(e0.content.SignerInfos.has_value());
  EXPECT_EQ(e0.content.SignerInfos->size(), 1u);

  const SignedData& sd1 = (*envs)[1].content;
  EXPECT_EQ(sd1.DigestAlgorithms.size(), 1u);
  EXPECT_FALSE(sd1.Certificates.has_value());  // absent, not empty
  EXPECT_EQ(sd1.SignerInfos->size(), 2u);
}

TEST(ParseEnvelopesTest, TellsAbsentSetsFromEmptyOnesAndIgnoresTrailers) {
  // [0] and [1] present but empty, an empty SignerInfos set, and two elements after it that are
  // never read.
  Bytes sd = Seq({Int(1), Set({}), ContentInfoDer(), Ctx(0, {}), Ctx(1, {}),
                  Set({}), Int(99), Seq({})});
  // Int(7) follows the [0] inside the envelope SEQUENCE and is skipped as well.
  Bytes body = Seq({SignedDataOid(), Ctx(0, {sd}), Int(7)});
  StatusOr<std::vector<signedEnvelope>> envs = ParseEnvelopes(body);
  ASSERT_TRUE(envs.ok());
  const SignedData& d = (*envs)[0].content;
  ASSERT_TRUE(d.Certificates.has_value());
  EXPECT_TRUE(d.Certificates->empty());
  ASSERT_TRUE(d.RevocationLists.has_value());
  EXPECT_TRUE(d.RevocationLists->empty());
  ASSERT_TRUE(d.SignerInfos.has_value());
  EXPECT_TRUE(d.SignerInfos->empty());
}

TEST(ParseEnvelopesTest, NestedEnvelopeIsDecodedWithoutTypeOrVersionChecks) {
  ByteView rest;
  // A SHA-256 content type and Version 2 both pass, since ParseSignedEnvelope checks neither.
  Bytes v2 = Seq({Oid(kSha256), Ctx(0, {MinimalSignedData(2)})});
  StatusOr<signedEnvelope> e = ParseSignedEnvelope(v2, &rest);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->content.Version, 2);
  EXPECT_TRUE(rest.empty());

  // Without [0] the SignedData is empty: Version 0 and no sets at all.
  Bytes bare = Cat({Seq({SignedDataOid()}), Bytes{0x05, 0x00}});
  e = ParseSignedEnvelope(bare, &rest);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->content.Version, 0);
  EXPECT_FALSE(e->content.Certificates.has_value());
  EXPECT_FALSE(e->content.SignerInfos.has_value());
  // The NULL after the envelope is left in rest: the two octets 05 00.
  EXPECT_EQ(rest.size(), 2u);
}

// An input that must be refused, with the reason printed when it is not.
struct BadBody {
  Bytes der;
  const char* reason;
};

TEST(ParseEnvelopesTest, RefusesUnreadableBodies) {
  Bytes good = Envelope(MinimalSignedData());
  // Drops the last octet, so the lengths inside claim more than is there.
  Bytes truncated(good.begin(), good.end() - 1);
  Bytes long_length = good;
  // Raises the outer short-form length by one, so the SEQUENCE claims an octet beyond the buffer.
  long_length[1] += 1;  // one octet more than there is
  // A SEQUENCE whose length 3 is written in long form (81 03), which DER forbids below 128.
  Bytes non_minimal = {0x30, 0x81, 0x03, 0x06, 0x01, 0x2A};
  // 30 80 opens an indefinite-length SEQUENCE closed by 00 00, allowed in BER but not in DER.
  Bytes indefinite = Cat({Bytes{0x30, 0x80}, SignedDataOid(),
                          Ctx(0, {MinimalSignedData()}), Bytes{0, 0}});
  // An INTEGER of nine content octets, one more than an int64_t holds, so the version cannot be
  // read.
  Bytes big_version =
      Envelope(Seq({Bytes{0x02, 0x09, 0x01, 0, 0, 0, 0, 0, 0, 0, 1}, Set({}),
                    ContentInfoDer(), Ctx(0, {Seq({})}), Set({})}));
  Bytes garbage;
  // A fixed octet pattern, the same on each run.
  for (int i = 0; i < 200; ++i) garbage.push_back(static_cast<uint8_t>(i * 37));

  // Some cases decode structurally and fail only NextEnvelope's checks (Version 0 or 2, a missing
  // [0], another content type); the rest fail the DER or the layout itself.
  const BadBody cases[] = {
      {{}, "empty body"},
      {Cat({good, Bytes{0x00}}), "a stray octet after a valid envelope"},
      {Cat({good, Bytes{0x05, 0x00}}),
       "an element that is no envelope after it"},
      {Cat({good, truncated}), "a damaged second envelope"},
      {Envelope(MinimalSignedData(2)), "SignedData Version 2"},
      {Envelope(MinimalSignedData(0)), "SignedData Version 0"},
      {Seq({SignedDataOid()}), "no [0]: empty SignedData, Version 0"},
      {Seq({Oid(kSha256), Ctx(0, {MinimalSignedData()})}),
       "other content type"},
      {truncated, "truncated envelope"},
      {long_length, "length beyond the data"},
      {non_minimal, "non-minimal length"},
      {indefinite, "indefinite length"},
      {Set({SignedDataOid(), Ctx(0, {MinimalSignedData()})}),
       "SET, not SEQUENCE"},
      {Seq({Int(1), Ctx(0, {MinimalSignedData()})}), "no content type OID"},
      {Envelope(Seq({Int(1), Set({}), ContentInfoDer(), Ctx(0, {})})),
       "no SignerInfos"},
      {Envelope(Seq({Int(1), Set({}), ContentInfoDer(),
                     Tlv(der::ContextTag(0, false), {}), Set({})})),
       "primitive [0] where Certificates stand"},
      {Envelope(Seq({Int(1), Seq({}), ContentInfoDer(), Set({})})),
       "DigestAlgorithms as SEQUENCE"},
      {Envelope(
           Seq({Int(1), Set({Bytes{0x04, 0x05}}), ContentInfoDer(), Set({})})),
       "truncated member inside DigestAlgorithms"},
      {big_version, "Version beyond 64 bits"},
      {Seq({SignedDataOid(), Ctx(0, {})}), "[0] without SignedData"},
      {garbage, "binary garbage"},
  };
  // Both decoders must refuse each case, whether they keep every envelope or only the first.
  for (const BadBody& c : cases) {
    EXPECT_FALSE(ParseEnvelopes(c.der).ok()) << c.reason;
    EXPECT_FALSE(ParseFirstEnvelope(c.der).ok()) << c.reason;
  }
}

TEST(ParseEnvelopesTest, FirstEnvelopeAloneIsKeptAfterEveryOneIsChecked) {
  const Bytes first = Envelope(MinimalSignedData());
  const Bytes second = Envelope(
      Seq({Int(1), Set({}), ContentInfoDer(), Set({MinimalSignerInfo()})}));
  const Bytes body = Cat({first, second});  // the result views it
  StatusOr<signedEnvelope> e = ParseFirstEnvelope(body);
  ASSERT_TRUE(e.ok()) << e.status().message();
  // Only the first envelope comes back, though the second was decoded and checked.
  EXPECT_EQ(Bytes(e->Raw.begin(), e->Raw.end()), first);
  EXPECT_EQ(e->content.Certificates->size(), 1u);

  // A second envelope cut short, or one of Version 2, fails the whole body although the first
  // alone is valid.
  Bytes damaged = second;
  damaged.pop_back();
  EXPECT_FALSE(ParseFirstEnvelope(Cat({first, damaged})).ok());
  EXPECT_FALSE(
      ParseFirstEnvelope(Cat({first, Envelope(MinimalSignedData(2))})).ok());
}

TEST(ParseEnvelopesTest, HugeCountsOfMembersDecode) {
  // 100000 certificate elements and 100000 signer infos: linear work, no
  // limit on counts when decoding (the verification limits them), and the
  // members are counted, not stored.
  Bytes certs, signers;
  for (int i = 0; i < 100000; ++i) {
    Bytes c = Seq({});
    certs.insert(certs.end(), c.begin(), c.end());
    // Bare INTEGERs pass as signer infos, since decoding does not parse the members as signer
    // infos.
    Bytes s = Int(1);
    signers.insert(signers.end(), s.begin(), s.end());
  }
  Bytes body = Envelope(Seq(
      {Int(1), Set({}), ContentInfoDer(), Ctx(0, {certs}), Set({signers})}));
  StatusOr<std::vector<signedEnvelope>> envs = ParseEnvelopes(body);
  ASSERT_TRUE(envs.ok());
  EXPECT_EQ((*envs)[0].content.Certificates->size(), 100000u);
  EXPECT_EQ((*envs)[0].content.SignerInfos->size(), 100000u);
}

TEST(SignerInfoTest, DecodesMembersAndIgnoresTrailingElements) {
  // An attribute with an element after its Value SET, which the decoder skips.
  const Bytes attr = Seq({Oid(oidMessageDigest), Set({Oct({9})}), Int(3)});
  // Twenty octets of 0x7F: positive with the high bit clear, so minimally encoded as they stand.
  Bytes serial(20, 0x7F);
  Bytes der = Seq({Int(1), Seq({Seq({}), der::Encode(der::kInteger, serial)}),
                   Seq({Oid(kSha256), Bytes{0x05, 0x00}}), Ctx(0, {attr, attr}),
                   Seq({Oid(kRsa)}), Oct({1, 2, 3}), Ctx(1, {attr}), Int(42)});
  // The stray octet after the signer info ends up in rest instead of causing an error.
  Bytes input = Cat({der, Bytes{0xFF}});
  ByteView rest;
  StatusOr<signerInfo> si = ParseSignerInfo(input, &rest);
  ASSERT_TRUE(si.ok());
  EXPECT_EQ(rest.size(), 1u);
  EXPECT_EQ(si->Version, 1);
  EXPECT_EQ(si->IssuerAndSerialNumber.SerialNumber.size(), 20u);
  // The SHA-256 algorithm carries NULL parameters (05 00), which count as present; the RSA one
  // carries none.
  EXPECT_TRUE(si->DigestAlgorithm.Parameters.has_value());
  EXPECT_FALSE(si->DigestEncryptionAlgorithm.Parameters.has_value());
  // Both copies of the duplicated attribute are kept, in order.
  ASSERT_EQ(si->AuthenticatedAttributes.size(), 2u);
  EXPECT_TRUE(
      Equal(si->AuthenticatedAttributes.front().Type, oidMessageDigest));
  // Value is the attribute's whole SET, not its single member.
  EXPECT_EQ(si->AuthenticatedAttributes.front().Value.tag, der::kSet);
  EXPECT_EQ(si->EncryptedDigest.size(), 3u);
  EXPECT_EQ(si->UnauthenticatedAttributes.size(), 1u);

  Bytes minimal = MinimalSignerInfo();
  si = ParseSignerInfo(minimal, &rest);
  ASSERT_TRUE(si.ok());
  EXPECT_TRUE(si->AuthenticatedAttributes.empty());
  EXPECT_TRUE(si->UnauthenticatedAttributes.empty());
}

TEST(SignerInfoTest, AttributeSetsAreCapped) {
  const Bytes attr = Seq({Oid(oidMessageDigest), Set({Oct({9})})});
  // A minimal signer info whose unauthenticated [1] set holds n copies of one attribute.
  auto with = [&](size_t n) {
    Bytes attrs;
    for (size_t i = 0; i < n; ++i) attrs = Cat({attrs, attr});
    return Seq({Int(1), Seq({Seq({}), Int(5)}), Seq({Oid(kSha256)}),
                Seq({Oid(kRsa)}), Oct({1}), Ctx(1, {attrs})});
  };
  // The cap is inclusive: exactly kMaxAttributes decode, one more is refused.
  const Bytes at_cap = with(AttributeList::kMaxAttributes);
  const Bytes over = with(AttributeList::kMaxAttributes + 1);
  ByteView rest;
  StatusOr<signerInfo> si = ParseSignerInfo(at_cap, &rest);
  ASSERT_TRUE(si.ok());
  EXPECT_EQ(si->UnauthenticatedAttributes.size(),
            AttributeList::kMaxAttributes);
  EXPECT_FALSE(ParseSignerInfo(over, &rest).ok());
}

TEST(SignerInfoTest, RefusesMalformedSignerInfos) {
  const Bytes ias = Seq({Seq({}), Int(5)});
  const Bytes alg = Seq({Oid(kSha256)});
  const Bytes sig = Oct({1});
  // Each case breaks one member of an otherwise minimal signer info.
  const BadBody cases[] = {
      {Seq({ias, alg, alg, sig}), "Version missing (no default applies)"},
      {Seq({Int(1), Seq({Seq({})}), alg, alg, sig}), "serial number missing"},
      {Seq({Int(1), Seq({Seq({}), Bytes{0x02, 0x02, 0x00, 0x01}}), alg, alg,
            sig}),
       "serial number not minimally encoded"},
      {Seq({Int(1), ias, alg, Ctx(0, {Int(1)}), alg, sig}),
       "authenticated attribute that is no SEQUENCE"},
      {Seq({Int(1), ias, alg, Ctx(0, {Seq({Int(1), Set({})})}), alg, sig}),
       "attribute type that is no OID"},
      {Seq({Int(1), ias, alg, Ctx(0, {Seq({Oid(kSha256)})}), alg, sig}),
       "attribute without Value"},
      {Seq({Int(1), ias, alg, alg,
            Tlv(der::kOctetString | der::kConstructed, {sig})}),
       "constructed EncryptedDigest"},
      {Seq({Int(1), ias, alg, alg}), "EncryptedDigest missing"},
      {Seq({Int(1), ias, Seq({Oid(kSha256), Bytes{0x05}}), alg, sig}),
       "truncated algorithm parameters"},
      {Seq({Int(1), ias, alg, alg, sig, Bytes{0xA1, 0x05}}),
       "truncated unauthenticated attributes"},
      {Set({Int(1), ias, alg, alg, sig}), "SET, not SEQUENCE"},
  };
  for (const BadBody& c : cases) {
    ByteView rest;
    EXPECT_FALSE(ParseSignerInfo(c.der, &rest).ok()) << c.reason;
  }
}

TEST(ElfSignDescriptionTest, AcceptsAnyVersionAndAnyDigestTag) {
  ByteView rest;
  // Version 5 and a primitive [3] CodeDigest both pass: the version is kept as raw octets and the
  // digest may be any element.
  Bytes d = Seq({Int(5), Tlv(der::ContextTag(3, false), {Bytes{7, 7}})});
  StatusOr<elfSignDescription> e = ParseElfSignDescription(d, &rest);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->CodeDigest.content.size(), 2u);

  // The first element must be an INTEGER, so an OCTET STRING in its place fails.
  EXPECT_FALSE(ParseElfSignDescription(Seq({Oct({7})}), &rest).ok())
      << "Version missing";
  EXPECT_FALSE(ParseElfSignDescription(Seq({Int(1)}), &rest).ok())
      << "CodeDigest missing";
}

TEST(ContentInfoTest, RequiresTheContent) {
  ByteView rest;
  Bytes ed = marshalElfSignDescription({});
  // Refused in turn: no [0] content, the description not wrapped in [0], and no content type
  // identifier.
  EXPECT_FALSE(ParseContentInfo(Seq({Oid(oidSignContent)}), &rest).ok());
  EXPECT_FALSE(ParseContentInfo(Seq({Oid(oidSignContent), ed}), &rest).ok());
  EXPECT_FALSE(ParseContentInfo(Seq({Ctx(0, {ed})}), &rest).ok());
  // Any content type passes; Content is every octet inside [0], here both descriptions back to
  // back, and the trailing Int(1) is skipped.
  StatusOr<contentInfo> ci =
      ParseContentInfo(Seq({Oid(kSha256), Ctx(0, {ed, ed}), Int(1)}), &rest);
  ASSERT_TRUE(ci.ok());
  EXPECT_EQ(ci->Content, Cat({ed, ed}));
}

}  // namespace
}  // namespace tolvex::isoverify

/*
 * Checks how certificates are parsed: that the parsed object's views point into the caller's DER,
 * which algorithms, curves and CA flags it reports, which malformed certificates and keys it
 * refuses, the bound on RSA exponents, and how PEM input is read. One RSA root and one SM2 root
 * are built once per suite and shared by the tests as issuers and as known-good input. The free
 * helpers rebuild a certificate's DER around a hand-made SubjectPublicKeyInfo, so each refusal
 * case differs from a good certificate only in its key.
 */
#include <gtest/gtest.h>

#include "base/der.h"
#include "base/pem.h"
#include "cert/cert.h"
#include "cert/testing.h"
#include "testkit/test_pki.h"

namespace tolvex::cert {
namespace {

using testing::Must;
using testing::Parse;
using testkit::CertDigest;
using testkit::CertSpec;
using testkit::IssueCert;
using testkit::Issued;
using testkit::KeyType;
using testkit::PooledKey;

// Holds the two roots on static pointers so that key generation runs once per suite rather than
// once per test; the tests only read them.
class CertificateTest : public ::testing::Test {
 protected:
  // The RSA root issues the RSA-signed certificates below and the SM2 root the SM2-signed ones.
  static void SetUpTestSuite() {
    rsa_root_ =
        new Issued(Must(testkit::MakeRoot(KeyType::kRsa2048, "RSA Root")));
    sm2_root_ = new Issued(Must(testkit::MakeRoot(KeyType::kSm2, "SM2 Root")));
  }
  static void TearDownTestSuite() {
    delete rsa_root_;
    delete sm2_root_;
  }
  static Issued* rsa_root_;
  static Issued* sm2_root_;
};
Issued* CertificateTest::rsa_root_ = nullptr;
Issued* CertificateTest::sm2_root_ = nullptr;

// The certificate with its SubjectPublicKeyInfo (the seventh element of a
// version 3 to-be-signed part) replaced; the signature no longer matches,
// which parsing does not look at.
Bytes WithSpki(ByteView cert, ByteView spki) {
  der::Reader top(cert), body;
  der::Element tbs, alg, sig;
  // EXPECT_TRUE rather than ASSERT_TRUE, since gtest's ASSERT macros can only be used in functions
  // returning void.
  EXPECT_TRUE(top.ReadContents(der::kSequence, &body) &&
              body.ReadElement(der::kSequence, &tbs) &&
              body.ReadElement(der::kSequence, &alg) &&
              body.ReadElement(der::kBitString, &sig));
  der::Reader t(tbs.content);
  der::Writer new_tbs;
  der::Element e;
  // Copies each element of the to-be-signed part whole, tag and length included (e.full), and puts
  // spki in place of index 6; version, serial number, signature algorithm, issuer, validity and
  // subject come before it.
  for (int i = 0; t.ReadAny(&e); ++i) new_tbs.AddRaw(i == 6 ? spki : e.full);
  der::Writer w;
  w.AddElement(der::kSequence, new_tbs.bytes());
  w.AddRaw(alg.full);
  w.AddRaw(sig.full);
  // Both the to-be-signed SEQUENCE and the outer one are encoded anew because the new key usually
  // changes their lengths; the signature algorithm and signature bits are copied byte for byte.
  return der::Encode(der::kSequence, w.bytes());
}

// Builds a SubjectPublicKeyInfo: an AlgorithmIdentifier made of the OID followed by params copied
// raw (empty params leaves the parameters out), then a BIT STRING around key.
Bytes Spki(std::string_view alg_oid, const Bytes& params, ByteView key) {
  der::Writer alg;
  alg.AddOid(der::OidFromText(alg_oid));
  alg.AddRaw(params);
  // The first octet of a BIT STRING's contents counts the unused bits in its last octet, zero here
  // because key is whole octets.
  Bytes bits{0};
  bits.insert(bits.end(), key.begin(), key.end());
  der::Writer w;
  w.AddElement(der::kSequence, alg.bytes());
  w.AddElement(der::kBitString, bits);
  return der::Encode(der::kSequence, w.bytes());
}

// Builds an RSAPublicKey SEQUENCE from raw INTEGER contents, so callers choose the sign bit and
// leading zeros themselves; for example {0x80, 1} reads as a negative number.
Bytes RsaKey(const Bytes& modulus, const Bytes& exponent) {
  der::Writer w;
  w.AddElement(der::kInteger, modulus);
  w.AddElement(der::kInteger, exponent);
  return der::Encode(der::kSequence, w.bytes());
}

// der() must hold exactly the caller's octets, and every other view must lie inside them rather
// than in a re-encoding.
TEST_F(CertificateTest, ViewsComeFromTheOriginalOctets) {
  Issued leaf = Must(testkit::MakeLeaf(KeyType::kRsa2048, "Leaf", *rsa_root_));
  CertPtr cert = Parse(leaf);
  CertPtr root = Parse(*rsa_root_);
  ByteView der = cert->der();
  EXPECT_EQ(Bytes(der.begin(), der.end()), leaf.der);

  // Splits the certificate without the parser, to get the expected views.
  der::Reader top(leaf.der), body;
  der::Element tbs, alg, sig;
  ASSERT_TRUE(top.ReadContents(der::kSequence, &body) &&
              body.ReadElement(der::kSequence, &tbs) &&
              body.ReadElement(der::kSequence, &alg) &&
              body.ReadElement(der::kBitString, &sig));
  EXPECT_TRUE(Equal(cert->tbs(), tbs.full));
  // Compares addresses, not bytes: the tbs view must start inside cert->der() at the same offset
  // tbs has in leaf.der, e.g. 4 octets in when the outer header is 0x30 0x82 plus two length
  // octets.
  EXPECT_EQ(cert->tbs().data(),
            der.data() + (tbs.full.data() - leaf.der.data()));
  // The signature view leaves out the BIT STRING's unused-bits octet, so a 2048-bit RSA signature
  // is 2048 / 8 = 256 octets.
  EXPECT_TRUE(Equal(cert->signature(), sig.content.subspan(1)));
  EXPECT_EQ(cert->signature().size(), 256u);
  EXPECT_TRUE(Equal(cert->issuer(), root->subject()));
  EXPECT_FALSE(Equal(cert->subject(), root->subject()));
  // Names are kept as whole DER elements that start with the SEQUENCE tag 0x30, not just as their
  // contents.
  EXPECT_EQ(cert->subject()[0], 0x30);
}

TEST_F(CertificateTest, ReportsAlgorithmsCurvesAndExtensions) {
  CertSpec ca_without_usage;
  ca_without_usage.common_name = "CA, no keyUsage";
  ca_without_usage.ca = true;
  ca_without_usage.key_usage = false;
  // SHA-1 with RSA has no enumerator of its own and must be reported as kOther.
  CertSpec sha1;
  sha1.digest = CertDigest::kSha1WithRsa;
  // Default spec, used to have the RSA root sign an Ed25519 key.
  CertSpec plain;

  // The key algorithm and curve come from the certificate's own key and the signature algorithm
  // from how its issuer signed it, as the P-256 key under the SM2 root shows; a CA without
  // keyUsage must report both has_key_usage and key_cert_sign as false.
  struct Case {
    const char* why;
    Issued issued;
    PublicKeyAlgorithm key;
    SignatureAlgorithm sig;
    Curve curve;
    bool ca, has_key_usage, key_cert_sign;
  } cases[] = {
      {"RSA root", Must(testkit::MakeRoot(KeyType::kRsa2048, "R")),
       PublicKeyAlgorithm::kRsa, SignatureAlgorithm::kSha256WithRsa,
       Curve::kNone, true, true, true},
      {"RSA leaf, SHA-1",
       Must(IssueCert(sha1, PooledKey(KeyType::kRsa2048, 2), rsa_root_)),
       PublicKeyAlgorithm::kRsa, SignatureAlgorithm::kOther, Curve::kNone,
       false, true, false},
      {"SM2 leaf", Must(testkit::MakeLeaf(KeyType::kSm2, "S", *sm2_root_)),
       PublicKeyAlgorithm::kEc, SignatureAlgorithm::kSm2WithSm3, Curve::kSm2,
       false, true, false},
      {"P-256 key under SM2",
       Must(testkit::MakeLeaf(KeyType::kP256, "P", *sm2_root_)),
       PublicKeyAlgorithm::kEc, SignatureAlgorithm::kSm2WithSm3, Curve::kP256,
       false, true, false},
      {"ECDSA-signed", Must(testkit::MakeRoot(KeyType::kP256, "E")),
       PublicKeyAlgorithm::kEc, SignatureAlgorithm::kOther, Curve::kP256, true,
       true, true},
      {"CA without keyUsage",
       Must(
           IssueCert(ca_without_usage, PooledKey(KeyType::kSm2, 3), sm2_root_)),
       PublicKeyAlgorithm::kEc, SignatureAlgorithm::kSm2WithSm3, Curve::kSm2,
       true, false, false},
      {"Ed25519 key",
       Must(IssueCert(
           plain,
           UniquePtr<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")),
           rsa_root_)),
       PublicKeyAlgorithm::kOther, SignatureAlgorithm::kSha256WithRsa,
       Curve::kNone, false, true, false},
  };
  for (const Case& c : cases) {
    StatusOr<CertPtr> cert = parseCertificate(c.issued.der);
    ASSERT_TRUE(cert.ok()) << c.why << ": " << cert.status().message();
    EXPECT_EQ((*cert)->public_key_algorithm(), c.key) << c.why;
    EXPECT_EQ((*cert)->signature_algorithm(), c.sig) << c.why;
    EXPECT_EQ((*cert)->curve(), c.curve) << c.why;
    EXPECT_EQ((*cert)->is_ca(), c.ca) << c.why;
    EXPECT_EQ((*cert)->has_key_usage(), c.has_key_usage) << c.why;
    EXPECT_EQ((*cert)->key_cert_sign(), c.key_cert_sign) << c.why;
    // Ed25519 is reported as kOther, and public_key() is not checked for such keys.
    if (c.key != PublicKeyAlgorithm::kOther) {
      EXPECT_NE((*cert)->public_key(), nullptr) << c.why;
    }
  }
}

// Each key case splices a bad SubjectPublicKeyInfo into the RSA root, so the rest of the
// certificate is known to parse, as the check after the loop confirms.
TEST_F(CertificateTest, RefusesMalformedCertificatesAndKeys) {
  const Bytes& good = rsa_root_->der;
  // trailing, twice and truncated require the DER to hold exactly one certificate, with no octet
  // more or less.
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes twice = good;
  twice.insert(twice.end(), good.begin(), good.end());
  Bytes truncated(good.begin(), good.end() - 1);

  CertPtr rsa = Parse(*rsa_root_);
  // Takes the RSA root's own SubjectPublicKeyInfo apart so that its RSAPublicKey octets can be
  // reused with other algorithm parameters.
  StatusOr<Bytes> rsa_spki = testkit::PublicKeyDer(rsa->public_key());
  ASSERT_TRUE(rsa_spki.ok());
  der::Reader spki_reader(*rsa_spki), spki_body;
  der::Element key_alg, key_bits;
  ASSERT_TRUE(spki_reader.ReadContents(der::kSequence, &spki_body) &&
              spki_body.ReadElement(der::kSequence, &key_alg) &&
              spki_body.ReadElement(der::kBitString, &key_bits));
  // Drops the BIT STRING's unused-bits octet.
  ByteView rsa_key = key_bits.content.subspan(1);
  // kNull is the DER NULL that rsaEncryption carries as its parameters; kE is 65537 as INTEGER
  // contents.
  const Bytes kNull{0x05, 0x00};
  const Bytes kE{0x01, 0x00, 0x01};
  // A short modulus kept positive by its leading 0x00, since 0xC3 has its top bit set; it is
  // paired with the zero and negative exponents.
  const Bytes kN{0x00, 0xC3, 0x5A, 0x11, 0x07};

  // A key on the named curve secp256k1, which the parser must refuse.
  UniquePtr<EVP_PKEY> k1(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp256k1"));
  Issued secp256k1 = Must(IssueCert(CertSpec{}, std::move(k1), rsa_root_));
  // The named-curve OID of P-256, used as the curve for EC keys and as non-NULL parameters for an
  // RSA key.
  const Bytes kP256 =
      der::Encode(der::kOid, der::OidFromText("1.2.840.10045.3.1.7"));
  // An uncompressed point: 0x04, then 64 octets of 0x11, which the cases treat as not lying on
  // P-256.
  Bytes off_curve(65, 0x11);
  off_curve[0] = 0x04;

  // {0x30, 0x03, 0x02, 0x01, 0x01} is a SEQUENCE holding INTEGER 1, in the place of a named-curve
  // OID; Bytes{0x00} is the single octet that encodes the point at infinity.
  struct Case {
    const char* why;
    Bytes der;
  } cases[] = {
      {"empty", {}},
      {"garbage", {0x01, 0x02, 0x03, 0x04}},
      {"a SEQUENCE of nothing", {0x30, 0x00}},
      {"trailing zero byte", trailing},
      {"two certificates", twice},
      {"truncated", truncated},
      {"RSA key without parameters",
       WithSpki(good, Spki("1.2.840.113549.1.1.1", {}, rsa_key))},
      {"RSA key with non-NULL parameters",
       WithSpki(good, Spki("1.2.840.113549.1.1.1", kP256, rsa_key))},
      {"RSA modulus zero",
       WithSpki(good, Spki("1.2.840.113549.1.1.1", kNull, RsaKey({0}, kE)))},
      {"RSA modulus negative",
       WithSpki(good,
                Spki("1.2.840.113549.1.1.1", kNull, RsaKey({0x80, 1}, kE)))},
      {"RSA exponent zero",
       WithSpki(good, Spki("1.2.840.113549.1.1.1", kNull, RsaKey(kN, {0})))},
      {"RSA exponent negative",
       WithSpki(good, Spki("1.2.840.113549.1.1.1", kNull, RsaKey(kN, {0xFF})))},
      {"EC key on secp256k1", secp256k1.der},
      {"EC key without curve",
       WithSpki(good, Spki("1.2.840.10045.2.1", {}, off_curve))},
      {"EC key with explicit parameters",
       WithSpki(good, Spki("1.2.840.10045.2.1", {0x30, 0x03, 0x02, 0x01, 0x01},
                           off_curve))},
      {"EC point off the curve",
       WithSpki(good, Spki("1.2.840.10045.2.1", kP256, off_curve))},
      {"EC point at infinity",
       WithSpki(good, Spki("1.2.840.10045.2.1", kP256, Bytes{0x00}))},
      {"EC point empty", WithSpki(good, Spki("1.2.840.10045.2.1", kP256, {}))},
  };
  // None of them may parse, whatever the cause.
  for (const Case& c : cases) {
    StatusOr<CertPtr> cert = parseCertificate(c.der);
    EXPECT_FALSE(cert.ok()) << c.why;
  }
  // The rebuilding itself keeps a good key good.
  EXPECT_TRUE(parseCertificate(WithSpki(good, *rsa_spki)).ok());
}

TEST_F(CertificateTest, RsaPublicExponentIsAtMostTwoToThe31MinusOne) {
  // Larger exponents make each signature check as costly as a private-key
  // operation; common X.509 parsers refuse them too.
  const Bytes kNull{0x05, 0x00};
  // A 2048-bit modulus: 256 octets of 0xC5 behind a 0x00 that keeps it positive.
  Bytes modulus(257, 0xC5);
  modulus[0] = 0x00;
  // The leading 0x7F keeps it positive and gives 7 + 383 * 8 = 3071 bits.
  Bytes huge(384, 0xAB);
  huge[0] = 0x7F;
  // The bound is 2^31 - 1 = 0x7FFFFFFF; 2^31 + 1 needs five octets, because without the leading
  // 0x00 its first octet 0x80 would make the INTEGER negative.
  struct Case {
    const char* why;
    Bytes exponent;  // INTEGER content
    bool want;
  } cases[] = {
      {"3", {0x03}, true},
      {"65537", {0x01, 0x00, 0x01}, true},
      {"2^31 - 1", {0x7F, 0xFF, 0xFF, 0xFF}, true},
      {"2^31 + 1", {0x00, 0x80, 0x00, 0x00, 0x01}, false},
      {"2^40 + 1", {0x01, 0x00, 0x00, 0x00, 0x00, 0x01}, false},
      {"3071 bits", huge, false},
  };
  // Only the exponent changes between rows.
  for (const Case& c : cases) {
    Bytes der = WithSpki(rsa_root_->der, Spki("1.2.840.113549.1.1.1", kNull,
                                              RsaKey(modulus, c.exponent)));
    EXPECT_EQ(parseCertificate(der).ok(), c.want) << c.why;
  }
}

// readCertificatePem decodes the first armoured block it finds, whatever its label, and ignores
// text before it and any block after it.
TEST_F(CertificateTest, ReadsTheFirstPemBlockWhateverItsLabel) {
  // The leading text is skipped and the SM2 root behind the first block is not read, so the result
  // must be the RSA root.
  StatusOr<CertPtr> cert = readCertificatePem(
      "comment\n" + EncodePem("X509 CERTIFICATE", rsa_root_->der) +
      sm2_root_->pem);
  ASSERT_TRUE(cert.ok()) << cert.status().message();
  EXPECT_EQ(Bytes((*cert)->der().begin(), (*cert)->der().end()),
            rsa_root_->der);

  // Input without any armoured block gets this fixed message.
  StatusOr<CertPtr> none = readCertificatePem("no armour here");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status().message(), "failed to decode certificate request");

  // The first block decides, even when a certificate follows it.
  StatusOr<CertPtr> key_first = readCertificatePem(
      EncodePem("PRIVATE KEY", Bytes{0x30, 0x00}) + rsa_root_->pem);
  EXPECT_FALSE(key_first.ok());
  // A block with an empty payload decodes to no octets, which parsing refuses like the empty case
  // above.
  StatusOr<CertPtr> empty = readCertificatePem(EncodePem("CERTIFICATE", {}));
  EXPECT_FALSE(empty.ok());
}

}  // namespace
}  // namespace tolvex::cert

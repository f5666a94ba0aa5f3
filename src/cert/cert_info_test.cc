/*
 * Tests how GetPublicKey pairs a key type with the certificate's signature algorithm, how long the
 * keys it returns stay alive, and how NewCertInfo reads a certificate file. The file tests also
 * cover NewCertInfo's messages for missing, unreadable and non-PEM files. Certificates come from
 * the test PKI kit; Must and Parse abort the binary when the kit or parsing fails, since later
 * steps need their result.
 */
#include <gtest/gtest.h>

#include "cert/cert.h"
#include "cert/testing.h"
#include "testkit/test_pki.h"

namespace tolvex::cert {
namespace {

using testing::Must;
using testing::Parse;
using testing::TempDir;
using testkit::CertDigest;
using testkit::CertSpec;
using testkit::IssueCert;
using testkit::Issued;
using testkit::KeyType;
using testkit::PooledKey;

TEST(GetPublicKeyTest, PairsKeyAndCertificateSignatureAlgorithm) {
  Issued rsa_root = Must(testkit::MakeRoot(KeyType::kRsa2048, "RSA Root"));
  Issued sm2_root = Must(testkit::MakeRoot(KeyType::kSm2, "SM2 Root"));
  Issued p256_root = Must(testkit::MakeRoot(KeyType::kP256, "P-256 Root"));
  // The parser maps SHA-1 with RSA to SignatureAlgorithm::kOther, so even an RSA key signed this
  // way yields no key.
  CertSpec sha1;
  sha1.digest = CertDigest::kSha1WithRsa;

  // kRp and kSp name the member of publicKeys that must be set; kNone expects the unsupported
  // error. The P-256 key under the SM2 root expects Sp, because only the EC family and the SM2
  // with SM3 signature are checked. The P-256 key under the P-256 root expects none, because its
  // signature algorithm is kOther.
  enum Want { kRp, kSp, kNone };
  struct Case {
    const char* why;
    Issued cert;
    Want want;
  } cases[] = {
      {"RSA key, SHA-256 with RSA",
       Must(testkit::MakeLeaf(KeyType::kRsa2048, "a", rsa_root)), kRp},
      {"RSA key, SHA-1 with RSA",
       Must(IssueCert(sha1, PooledKey(KeyType::kRsa2048, 2), &rsa_root)),
       kNone},
      {"RSA key, SM2 with SM3",
       Must(testkit::MakeLeaf(KeyType::kRsa2048, "b", sm2_root)), kNone},
      {"SM2 key, SM2 with SM3",
       Must(testkit::MakeLeaf(KeyType::kSm2, "c", sm2_root)), kSp},
      {"P-256 key, SM2 with SM3",
       Must(testkit::MakeLeaf(KeyType::kP256, "d", sm2_root)), kSp},
      {"SM2 key, SHA-256 with RSA",
       Must(testkit::MakeLeaf(KeyType::kSm2, "e", rsa_root)), kNone},
      {"P-256 key, ECDSA",
       Must(testkit::MakeLeaf(KeyType::kP256, "f", p256_root)), kNone},
  };
  for (const Case& c : cases) {
    CertInfo info{Parse(c.cert), {}};
    StatusOr<publicKeys> keys = info.GetPublicKey();
    if (c.want == kNone) {
      ASSERT_FALSE(keys.ok()) << c.why;
      EXPECT_EQ(keys.status().message(), "unsupported encryption algorithm");
      continue;
    }
    ASSERT_TRUE(keys.ok()) << c.why;
    // The returned key is a new reference to the same EVP_PKEY object, so the pointers compare
    // equal.
    EVP_PKEY* want_key = info.cert->public_key();
    EVP_PKEY* set = c.want == kRp ? keys->Rp.get() : keys->Sp.get();
    EVP_PKEY* unset = c.want == kRp ? keys->Sp.get() : keys->Rp.get();
    EXPECT_EQ(set, want_key) << c.why;
    EXPECT_EQ(unset, nullptr) << c.why;
  }
}

TEST(GetPublicKeyTest, KeysOutliveTheCertificate) {
  Issued root = Must(testkit::MakeRoot(KeyType::kSm2, "SM2 Root"));
  // The CertInfo here is a temporary, destroyed at the end of this statement; the key survives
  // because GetPublicKey took its own reference.
  StatusOr<publicKeys> keys = CertInfo{Parse(root), {}}.GetPublicKey();
  ASSERT_TRUE(keys.ok());
  // Either type name passes; what matters is that the key is still a live object after its
  // certificate is gone.
  EXPECT_TRUE(EVP_PKEY_is_a(keys->Sp.get(), "SM2") ||
              EVP_PKEY_is_a(keys->Sp.get(), "EC"));
}

TEST(NewCertInfoTest, ReadsTheFirstPemCertificateOfAFile) {
  TempDir dir;
  Issued root = Must(testkit::MakeRoot(KeyType::kSm2, "SM2 Root"));
  ASSERT_TRUE(testkit::WriteTextFile(dir / "ok.crt", root.pem).ok());
  // The raw DER is written instead of PEM, so the file reads fine but holds no PEM block.
  ASSERT_TRUE(
      testkit::WriteTextFile(dir / "der.crt",
                             std::string(root.der.begin(), root.der.end()))
          .ok());
  ASSERT_TRUE(testkit::WriteTextFile(dir / "empty.crt", "").ok());

  StatusOr<CertInfo> ok = NewCertInfo(dir / "ok.crt");
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  EXPECT_TRUE(Equal(ok->cert->der(), root.der));
  EXPECT_TRUE(ok->rootCerts.empty());

  struct Case {
    std::string path;
    const char* want;
  } cases[] = {
      {dir / "missing.crt", "failed to read cert data"},
      {dir.path(), "failed to read cert data"},
      {dir / "der.crt", "failed to read certificate from pem"},
      {dir / "empty.crt", "failed to read certificate from pem"},
  };
  // A missing path and a directory both fail in ReadTrustFile. The DER file and the empty file
  // read fine but hold no PEM block. Every underlying error shows only NewCertInfo's fixed text.
  for (const Case& c : cases) {
    StatusOr<CertInfo> info = NewCertInfo(c.path);
    ASSERT_FALSE(info.ok()) << c.path;
    EXPECT_EQ(info.status().message(), c.want) << c.path;
  }
}

}  // namespace
}  // namespace tolvex::cert

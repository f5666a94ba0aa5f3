#include <gtest/gtest.h>

#include "cert/cert.h"
#include "cert/cert_test_util.h"
#include "signkit/test_pki.h"

namespace tolvex::cert {
namespace {

using signkit::CertDigest;
using signkit::CertSpec;
using signkit::IssueCert;
using signkit::Issued;
using signkit::KeyType;
using signkit::PooledKey;
using testing::Must;
using testing::Parse;

CertSpec CaSpec(const std::string& name) {
  CertSpec spec;
  spec.common_name = name;
  spec.ca = true;
  spec.key_cert_sign = true;
  return spec;
}

CertSpec LeafSpec(const std::string& name) {
  CertSpec spec;
  spec.common_name = name;
  return spec;
}

// Key indexes: RSA 0 root, 1 intermediate, 2 leaf, 3 another root; SM2 the
// same.
class ChainTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new Issued(Must(signkit::MakeRoot(KeyType::kRsa2048, "Root CA")));
    inter_ = new Issued(
        Must(signkit::MakeIntermediate(KeyType::kRsa2048, "Inter CA", *root_)));
  }
  static void TearDownTestSuite() {
    delete root_;
    delete inter_;
  }

  static bool Trusted(const Issued& leaf,
                      const std::vector<const Issued*>& roots,
                      const std::vector<const Issued*>& intermediates) {
    CertInfo info;
    info.cert = Parse(leaf);
    for (const Issued* r : roots) info.rootCerts.push_back(Parse(*r));
    std::vector<CertPtr> links;
    for (const Issued* i : intermediates) links.push_back(Parse(*i));
    return info.VerifyRootChain(links);
  }

  static Issued* root_;
  static Issued* inter_;
};
Issued* ChainTest::root_ = nullptr;
Issued* ChainTest::inter_ = nullptr;

TEST_F(ChainTest, RsaChains) {
  Issued direct = Must(
      IssueCert(LeafSpec("Direct"), PooledKey(KeyType::kRsa2048, 2), root_));
  Issued via =
      Must(IssueCert(LeafSpec("Via"), PooledKey(KeyType::kRsa2048, 2), inter_));
  Issued other_root =
      Must(IssueCert(CaSpec("Other Root"), PooledKey(KeyType::kRsa2048, 3)));
  Issued other_leaf = Must(IssueCert(
      LeafSpec("Other"), PooledKey(KeyType::kRsa2048, 2), &other_root));
  // A root of the same name with another key: names match, signatures fail.
  Issued fake_root =
      Must(IssueCert(CaSpec("Root CA"), PooledKey(KeyType::kRsa2048, 3)));
  Issued fake_inter = Must(IssueCert(
      CaSpec("Inter CA"), PooledKey(KeyType::kRsa2048, 3), &fake_root));

  struct Case {
    const char* why;
    const Issued* leaf;
    std::vector<const Issued*> roots, intermediates;
    bool want;
  } cases[] = {
      {"a stored certificate itself", root_, {root_}, {}, true},
      {"identical to the second stored certificate",
       root_,
       {&other_root, root_},
       {},
       true},
      {"issued by a stored root", &direct, {root_}, {}, true},
      {"through a carried intermediate", &via, {root_}, {inter_}, true},
      {"intermediate among unrelated ones",
       &via,
       {&other_root, root_},
       {&other_leaf, &other_root, inter_},
       true},
      {"intermediate also stored", &via, {root_, inter_}, {}, true},
      {"intermediate not carried", &via, {root_}, {}, false},
      {"empty store", root_, {}, {}, false},
      {"empty store, chain carried", &via, {}, {inter_, root_}, false},
      {"root only carried, not stored",
       &other_leaf,
       {root_},
       {&other_root},
       false},
      {"stored root of the same name, other key",
       &direct,
       {&fake_root},
       {},
       false},
      {"intermediate of the same name, other issuer",
       &via,
       {&fake_root},
       {&fake_inter},
       false},
      {"unstored self-signed", &other_root, {root_}, {&other_root}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Trusted(*c.leaf, c.roots, c.intermediates), c.want) << c.why;
  }
}

TEST_F(ChainTest, IntermediatesMustBeCertificateAuthorities) {
  CertSpec not_ca = LeafSpec("Signer");
  CertSpec no_constraints = CaSpec("Signer");
  no_constraints.basic_constraints = false;
  CertSpec no_cert_sign = CaSpec("Signer");
  no_cert_sign.key_cert_sign = false;
  CertSpec no_usage = CaSpec("Signer");
  no_usage.key_usage = false;

  struct Case {
    const char* why;
    CertSpec spec;
    bool want;
  } cases[] = {
      {"end-entity certificate", not_ca, false},
      {"no basicConstraints", no_constraints, false},
      {"keyUsage without keyCertSign", no_cert_sign, false},
      {"CA without keyUsage", no_usage, true},
      {"CA with keyCertSign", CaSpec("Signer"), true},
  };
  for (const Case& c : cases) {
    Issued signer =
        Must(IssueCert(c.spec, PooledKey(KeyType::kRsa2048, 1), root_));
    Issued leaf = Must(
        IssueCert(LeafSpec("Leaf"), PooledKey(KeyType::kRsa2048, 2), &signer));
    EXPECT_EQ(Trusted(leaf, {root_}, {&signer}), c.want) << c.why;
    // A stored certificate is an anchor whatever its extensions.
    EXPECT_TRUE(Trusted(leaf, {&signer}, {})) << c.why;
  }
}

TEST_F(ChainTest, OnlySha256WithRsaAndSm2WithSm3Signatures) {
  CertSpec sha1 = LeafSpec("SHA-1 leaf");
  sha1.digest = CertDigest::kSha1WithRsa;
  Issued sha1_leaf =
      Must(IssueCert(sha1, PooledKey(KeyType::kRsa2048, 2), root_));
  EXPECT_FALSE(Trusted(sha1_leaf, {root_}, {}));

  CertSpec sha1_ca = CaSpec("SHA-1 CA");
  sha1_ca.digest = CertDigest::kSha1WithRsa;
  Issued sha1_inter =
      Must(IssueCert(sha1_ca, PooledKey(KeyType::kRsa2048, 1), root_));
  Issued below = Must(IssueCert(LeafSpec("Below"),
                                PooledKey(KeyType::kRsa2048, 2), &sha1_inter));
  EXPECT_FALSE(Trusted(below, {root_}, {&sha1_inter}));

  Issued p256_root = Must(signkit::MakeRoot(KeyType::kP256, "ECDSA Root"));
  Issued ecdsa_leaf =
      Must(signkit::MakeLeaf(KeyType::kP256, "ECDSA leaf", p256_root));
  EXPECT_FALSE(Trusted(ecdsa_leaf, {&p256_root}, {}));

  // An SM2 key signed by an RSA root: the leaf's algorithm decides.
  Issued sm2_under_rsa =
      Must(signkit::MakeLeaf(KeyType::kSm2, "SM2 leaf", *root_));
  EXPECT_TRUE(Trusted(sm2_under_rsa, {root_}, {}));
}

TEST_F(ChainTest, Sm2ChainsUseTheDefaultIdentity) {
  Issued sm2_root = Must(signkit::MakeRoot(KeyType::kSm2, "SM2 Root"));
  Issued sm2_inter =
      Must(signkit::MakeIntermediate(KeyType::kSm2, "SM2 CA", sm2_root));
  Issued leaf = Must(signkit::MakeLeaf(KeyType::kSm2, "SM2 Leaf", sm2_root));
  Issued deep = Must(signkit::MakeLeaf(KeyType::kSm2, "SM2 Deep", sm2_inter));
  Issued rsa_leaf =
      Must(signkit::MakeLeaf(KeyType::kRsa2048, "RSA under SM2", sm2_root));
  EXPECT_TRUE(Trusted(leaf, {&sm2_root}, {}));
  EXPECT_TRUE(Trusted(deep, {&sm2_root}, {&sm2_inter}));
  EXPECT_TRUE(Trusted(rsa_leaf, {&sm2_root}, {}));
  EXPECT_FALSE(Trusted(leaf, {root_}, {&sm2_root}));

  for (const char* id : {"", "ALICE123@YAHOO.COM"}) {
    CertSpec spec = LeafSpec("SM2 Leaf");
    spec.sm2_id = id;
    Issued other_id =
        Must(IssueCert(spec, PooledKey(KeyType::kSm2, 2), &sm2_root));
    EXPECT_FALSE(Trusted(other_id, {&sm2_root}, {}))
        << "identity \"" << id << "\"";
  }

  // An SM2 signature checked with an RSA issuer key, and an RSA-signed
  // certificate checked with an SM2 issuer key of the same name.
  Issued rsa_named_like =
      Must(IssueCert(CaSpec("SM2 Root"), PooledKey(KeyType::kRsa2048, 3)));
  EXPECT_FALSE(Trusted(leaf, {&rsa_named_like}, {}));
  Issued sm2_named_like =
      Must(IssueCert(CaSpec("Root CA"), PooledKey(KeyType::kSm2, 3)));
  Issued rsa_direct = Must(
      IssueCert(LeafSpec("Direct"), PooledKey(KeyType::kRsa2048, 2), root_));
  EXPECT_FALSE(Trusted(rsa_direct, {&sm2_named_like}, {}));
}

TEST_F(ChainTest, TriesEveryStoredRootOfTheIssuerName) {
  Issued first =
      Must(IssueCert(CaSpec("Twin Root"), PooledKey(KeyType::kSm2, 0)));
  Issued second =
      Must(IssueCert(CaSpec("Twin Root"), PooledKey(KeyType::kSm2, 3)));
  Issued leaf =
      Must(IssueCert(LeafSpec("Leaf"), PooledKey(KeyType::kSm2, 2), &second));
  EXPECT_TRUE(Trusted(leaf, {&first, &second}, {}));
  EXPECT_TRUE(Trusted(leaf, {&second, &first}, {}));
  EXPECT_FALSE(Trusted(leaf, {&first}, {}));
}

TEST_F(ChainTest, ChainLengthIsBounded) {
  // Seven intermediates make a chain of eight links, the longest accepted.
  std::vector<Issued> cas;
  const Issued* issuer = root_;
  for (int i = 0; i < 8; ++i) {
    cas.push_back(Must(IssueCert(CaSpec("Level " + std::to_string(i)),
                                 PooledKey(KeyType::kSm2, 10 + i), issuer)));
    issuer = &cas.back();
  }
  std::vector<const Issued*> links;
  for (const Issued& ca : cas) links.push_back(&ca);
  Issued at7 =
      Must(IssueCert(LeafSpec("Leaf"), PooledKey(KeyType::kSm2, 2), &cas[6]));
  Issued at8 =
      Must(IssueCert(LeafSpec("Leaf"), PooledKey(KeyType::kSm2, 2), &cas[7]));
  EXPECT_TRUE(Trusted(at7, {root_}, links));
  EXPECT_FALSE(Trusted(at8, {root_}, links));
}

TEST_F(ChainTest, LookAlikeIntermediatesEndQuicklyAndFalse) {
  // Every look-alike has the leaf's issuer name and half of them really
  // signed each of the others, so an unbounded search would walk a huge
  // graph; none leads to the stored root.
  Issued a =
      Must(IssueCert(CaSpec("Look Alike"), PooledKey(KeyType::kSm2, 20)));
  Issued b =
      Must(IssueCert(CaSpec("Look Alike"), PooledKey(KeyType::kSm2, 21), &a));
  std::vector<Issued> alikes;
  for (int i = 0; i < 120; ++i) {
    const Issued* signer = (i % 2 == 0) ? &a : &b;
    alikes.push_back(
        Must(IssueCert(CaSpec("Look Alike"),
                       PooledKey(KeyType::kSm2, 20 + (i + 1) % 2), signer)));
  }
  Issued leaf =
      Must(IssueCert(LeafSpec("Leaf"), PooledKey(KeyType::kSm2, 2), &a));
  std::vector<const Issued*> links;
  for (const Issued& x : alikes) links.push_back(&x);
  Issued sm2_root = Must(signkit::MakeRoot(KeyType::kSm2, "SM2 Root"));
  EXPECT_FALSE(Trusted(leaf, {&sm2_root, root_}, links));
}

}  // namespace
}  // namespace tolvex::cert

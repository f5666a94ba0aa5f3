/*
 * Checks CertInfo::VerifyRootChain, which trusts a certificate that equals a stored root or that
 * leads through carried intermediates to one. Each test builds certificates with the testkit.
 * Trusted parses them into a CertInfo and calls the overload that makes its own VerifyBudget,
 * while the last tests pass their own budget or read back the anchor. An RSA root and an
 * intermediate it signed are made once per suite and shared. The cases cover name and signature
 * matching, CA and keyUsage rules, signature algorithms, SM2 identities, chain and path length,
 * critical extensions and the bounds that keep a search short.
 */
#include <gtest/gtest.h>

#include "base/der.h"
#include "cert/cert.h"
#include "cert/testing.h"
#include "testkit/test_pki.h"

namespace tolvex::cert {
namespace {

using testing::Must;
using testing::Parse;
using testkit::CertDigest;
using testkit::CertExtension;
using testkit::CertSpec;
using testkit::IssueCert;
using testkit::Issued;
using testkit::KeyType;
using testkit::PooledKey;

// A CA allowed to sign certificates; all other fields keep CertSpec's defaults.
CertSpec CaSpec(const std::string& name) {
  CertSpec spec;
  spec.common_name = name;
  spec.ca = true;
  spec.key_cert_sign = true;
  return spec;
}

// Default fields only, so not a CA, which the end-entity case below relies on.
CertSpec LeafSpec(const std::string& name) {
  CertSpec spec;
  spec.common_name = name;
  return spec;
}

// Key indexes: RSA 0 root, 1 intermediate, 2 leaf, 3 another root; SM2 the
// same.
class ChainTest : public ::testing::Test {
 protected:
  // The intermediate needs the root as its issuer, so the root is made first.
  static void SetUpTestSuite() {
    root_ = new Issued(Must(testkit::MakeRoot(KeyType::kRsa2048, "Root CA")));
    inter_ = new Issued(
        Must(testkit::MakeIntermediate(KeyType::kRsa2048, "Inter CA", *root_)));
  }
  static void TearDownTestSuite() {
    delete root_;
    delete inter_;
  }

  // Parses every Issued anew on each call and keeps the order of roots; the intermediates become
  // the carried links, and the default budget is used.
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
  // Every leaf uses key index 2; leaves differ only in name and issuer.
  Issued direct = Must(
      IssueCert(LeafSpec("Direct"), PooledKey(KeyType::kRsa2048, 2), root_));
  Issued via =
      Must(IssueCert(LeafSpec("Via"), PooledKey(KeyType::kRsa2048, 2), inter_));
  // Without an issuer, IssueCert makes a self-signed certificate, which the last case uses as a
  // leaf.
  Issued other_root =
      Must(IssueCert(CaSpec("Other Root"), PooledKey(KeyType::kRsa2048, 3)));
  Issued other_leaf = Must(IssueCert(
      LeafSpec("Other"), PooledKey(KeyType::kRsa2048, 2), &other_root));
  // A root of the same name with another key: names match, signatures fail.
  Issued fake_root =
      Must(IssueCert(CaSpec("Root CA"), PooledKey(KeyType::kRsa2048, 3)));
  // Has inter_'s name but key 3, which did not sign via, and chains only to fake_root.
  Issued fake_inter = Must(IssueCert(
      CaSpec("Inter CA"), PooledKey(KeyType::kRsa2048, 3), &fake_root));

  // A leaf equal to a stored certificate matches by DER before any search, wherever it stands in
  // the list. A root that is only carried stays a plain candidate and can never end a chain, and a
  // carried copy of the leaf is dropped from the candidates, so an unstored self-signed
  // certificate cannot vouch for itself.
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
  // With no stored roots the call returns false at once, even when the whole chain is carried.
  for (const Case& c : cases) {
    EXPECT_EQ(Trusted(*c.leaf, c.roots, c.intermediates), c.want) << c.why;
  }
}

// The third argument receives the stored root that ended the chain and is left untouched when
// there is no chain.
TEST_F(ChainTest, TellsTheRootThatEndedTheChain) {
  Issued via =
      Must(IssueCert(LeafSpec("Via"), PooledKey(KeyType::kRsa2048, 2), inter_));
  Issued other_root =
      Must(IssueCert(CaSpec("Other Root"), PooledKey(KeyType::kRsa2048, 3)));
  CertPtr root = Parse(*root_);
  CertPtr other = Parse(other_root);
  CertPtr inter = Parse(*inter_);
  // When inter is stored it ends the chain at the first link, so it, not root, is the anchor; for
  // a stored leaf the anchor is the matching stored certificate, here the second of two.
  struct Case {
    const char* why;
    CertPtr leaf;
    std::vector<CertPtr> roots, intermediates;
    CertPtr want;
  } cases[] = {
      {"through an intermediate", Parse(via), {other, root}, {inter}, root},
      {"the intermediate stored too", Parse(via), {inter, root}, {}, inter},
      {"a stored certificate itself", other, {root, other}, {}, other},
      {"no chain", Parse(via), {other}, {inter}, nullptr},
  };
  for (const Case& c : cases) {
    CertInfo info{c.leaf, c.roots};
    VerifyBudget budget;
    // Starts null, and the no-chain row expects it to stay null.
    CertPtr anchor;
    EXPECT_EQ(info.VerifyRootChain(c.intermediates, &budget, &anchor),
              c.want != nullptr)
        << c.why;
    EXPECT_EQ(anchor, c.want) << c.why;
  }
}

// Only a carried link is held to these rules: it must be a CA and, if it has keyUsage at all, that
// must include keyCertSign.
TEST_F(ChainTest, IntermediatesMustBeCertificateAuthorities) {
  CertSpec not_ca = LeafSpec("Signer");
  CertSpec no_constraints = CaSpec("Signer");
  // Without basicConstraints the signer is not a CA, although CaSpec sets ca.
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
    // Every signer uses key 1 and every leaf key 2, so only the signer's spec changes between
    // rows.
    Issued signer =
        Must(IssueCert(c.spec, PooledKey(KeyType::kRsa2048, 1), root_));
    Issued leaf = Must(
        IssueCert(LeafSpec("Leaf"), PooledKey(KeyType::kRsa2048, 2), &signer));
    EXPECT_EQ(Trusted(leaf, {root_}, {&signer}), c.want) << c.why;
    // A stored certificate is an anchor whatever its extensions.
    EXPECT_TRUE(Trusted(leaf, {&signer}, {})) << c.why;
  }
}

// Only SHA-256 with RSA and SM2 with SM3 signatures are accepted, on the leaf and on any carried
// link; an ECDSA P-256 chain is refused even though its root is stored.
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

  Issued p256_root = Must(testkit::MakeRoot(KeyType::kP256, "ECDSA Root"));
  Issued ecdsa_leaf =
      Must(testkit::MakeLeaf(KeyType::kP256, "ECDSA leaf", p256_root));
  EXPECT_FALSE(Trusted(ecdsa_leaf, {&p256_root}, {}));

  // An SM2 key signed by an RSA root: the leaf's algorithm decides.
  Issued sm2_under_rsa =
      Must(testkit::MakeLeaf(KeyType::kSm2, "SM2 leaf", *root_));
  EXPECT_TRUE(Trusted(sm2_under_rsa, {root_}, {}));
}

// A chain of SM2 certificates verifies, and so does an RSA key signed by the SM2 root, but an SM2
// signature made with any identity other than the default does not.
TEST_F(ChainTest, Sm2ChainsUseTheDefaultIdentity) {
  Issued sm2_root = Must(testkit::MakeRoot(KeyType::kSm2, "SM2 Root"));
  Issued sm2_inter =
      Must(testkit::MakeIntermediate(KeyType::kSm2, "SM2 CA", sm2_root));
  Issued leaf = Must(testkit::MakeLeaf(KeyType::kSm2, "SM2 Leaf", sm2_root));
  Issued deep = Must(testkit::MakeLeaf(KeyType::kSm2, "SM2 Deep", sm2_inter));
  Issued rsa_leaf =
      Must(testkit::MakeLeaf(KeyType::kRsa2048, "RSA under SM2", sm2_root));
  EXPECT_TRUE(Trusted(leaf, {&sm2_root}, {}));
  EXPECT_TRUE(Trusted(deep, {&sm2_root}, {&sm2_inter}));
  EXPECT_TRUE(Trusted(rsa_leaf, {&sm2_root}, {}));
  // sm2_root is only carried here and root_ never signed it, so no stored root can be reached.
  EXPECT_FALSE(Trusted(leaf, {root_}, {&sm2_root}));

  // Neither identity is the default one, so each leaf's signature fails to verify.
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

// Both stored roots share one name; candidates with the issuer's name are tried in turn and a
// failed signature check only moves on to the next, so the order of rootCerts does not matter.
TEST_F(ChainTest, TriesEveryStoredRootOfTheIssuerName) {
  Issued first =
      Must(IssueCert(CaSpec("Twin Root"), PooledKey(KeyType::kSm2, 0)));
  Issued second =
      Must(IssueCert(CaSpec("Twin Root"), PooledKey(KeyType::kSm2, 3)));
  Issued leaf =
      Must(IssueCert(LeafSpec("Leaf"), PooledKey(KeyType::kSm2, 2), &second));
  EXPECT_TRUE(Trusted(leaf, {&first, &second}, {}));
  EXPECT_TRUE(Trusted(leaf, {&second, &first}, {}));
  // The first twin's key did not sign the leaf.
  EXPECT_FALSE(Trusted(leaf, {&first}, {}));
}

TEST_F(ChainTest, ChainLengthIsBounded) {
  // Seven intermediates make a chain of eight links, the longest accepted.
  std::vector<Issued> cas;
  const Issued* issuer = root_;
  // Level i is signed by Level i - 1 (Level 0 by root_), each with its own SM2 key 10 + i.
  for (int i = 0; i < 8; ++i) {
    cas.push_back(Must(IssueCert(CaSpec("Level " + std::to_string(i)),
                                 PooledKey(KeyType::kSm2, 10 + i), issuer)));
    // issuer is taken afresh after each push_back, since growing cas can move its elements.
    issuer = &cas.back();
  }
  std::vector<const Issued*> links;
  // The pointers are taken only once cas is complete.
  for (const Issued& ca : cas) links.push_back(&ca);
  Issued at7 =
      Must(IssueCert(LeafSpec("Leaf"), PooledKey(KeyType::kSm2, 2), &cas[6]));
  Issued at8 =
      Must(IssueCert(LeafSpec("Leaf"), PooledKey(KeyType::kSm2, 2), &cas[7]));
  // kMaxChainLength is 8 and MayLink needs depth + 1 < 8 at a link's position: under at7, Level 0
  // stands at position 7 and root_ at 8 needs no check; under at8, Level 0 would stand at position
  // 8 and is refused.
  EXPECT_TRUE(Trusted(at7, {root_}, links));
  EXPECT_FALSE(Trusted(at8, {root_}, links));
}

TEST_F(ChainTest, LookAlikeIntermediatesEndQuicklyAndFalse) {
  // Every look-alike has the leaf's issuer name and half of them really
  // signed each of the others, so an unbounded search would walk a huge
  // graph; none leads to the stored root.
  Issued a =
      Must(IssueCert(CaSpec("Look Alike"), PooledKey(KeyType::kSm2, 20)));
  // b holds key 21 and is signed by a, which holds key 20 and signs itself.
  Issued b =
      Must(IssueCert(CaSpec("Look Alike"), PooledKey(KeyType::kSm2, 21), &a));
  std::vector<Issued> alikes;
  // Keys alternate so that the signatures really chain: i = 0 gets key 21 signed by a's key 20, i
  // = 1 gets key 20 signed by b's key 21, and so on; every look-alike with key 20 also verifies
  // the leaf.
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
  Issued sm2_root = Must(testkit::MakeRoot(KeyType::kSm2, "SM2 Root"));
  // The stored roots have other names, so no candidate is ever a root; the search is held to
  // kMaxSignatureChecks (64) checks and kMaxExpansions (4096) expansions, and each checked pair is
  // remembered rather than checked again.
  EXPECT_FALSE(Trusted(leaf, {&sm2_root, root_}, links));
}

// Extensions as they stand in certificates, with well-formed values.
CertExtension Ext(const char* oid, bool critical, Bytes value) {
  return CertExtension{oid, critical, std::move(value)};
}
Bytes SeqOf(const Bytes& member) { return der::Encode(der::kSequence, member); }
Bytes OidDer(const char* dotted) {
  return der::Encode(der::kOid, der::OidFromText(dotted));
}
// A GeneralName dNSName: context tag 2, primitive, holding the name's text.
Bytes DnsName() {
  return der::Encode(der::ContextTag(2, false), ToBytes("example.org"));
}
// DER NULL, a well-formed value for the unknown extension.
const Bytes kNullValue = {0x05, 0x00};

// An intermediate or leaf with a critical extension the parser does not know, or one it reads but
// does not enforce, is refused; critical extKeyUsage (code signing), certificatePolicies
// (anyPolicy) and subjectAltName are accepted.
TEST_F(ChainTest, CriticalExtensionsMustBeKnownBelowTheAnchor) {
  // An OID the parser does not know; the same OID marked non-critical is ignored.
  const CertExtension unknown = Ext("1.3.6.1.4.1.55555.1", true, kNullValue);
  const CertExtension unknown_not_critical =
      Ext("1.3.6.1.4.1.55555.1", false, kNullValue);
  const CertExtension code_signing =
      Ext("2.5.29.37", true, SeqOf(OidDer("1.3.6.1.5.5.7.3.3")));
  const CertExtension any_policy =
      Ext("2.5.29.32", true, SeqOf(SeqOf(OidDer("2.5.29.32.0"))));
  const CertExtension alt_name = Ext("2.5.29.17", true, SeqOf(DnsName()));
  // nameConstraints whose permittedSubtrees [0] hold one DNS subtree.
  const CertExtension name_constraints =
      Ext("2.5.29.30", true,
          SeqOf(der::Encode(der::ContextTag(0, true), SeqOf(DnsName()))));
  // policyConstraints with requireExplicitPolicy [0] set to 0.
  const CertExtension policy_constraints =
      Ext("2.5.29.36", true, SeqOf(Bytes{0x80, 0x01, 0x00}));

  auto leaf_under = [](const Issued& issuer,
                       std::vector<CertExtension> extensions) {
    CertSpec spec = LeafSpec("Leaf");
    spec.extensions = std::move(extensions);
    return Must(IssueCert(spec, PooledKey(KeyType::kRsa2048, 2), &issuer));
  };
  auto ca_under = [](const Issued& issuer,
                     std::vector<CertExtension> extensions) {
    CertSpec spec = CaSpec("Extended CA");
    spec.extensions = std::move(extensions);
    // The CA always uses key 1 and the leaf key 2, so the rows differ only in their extensions.
    return Must(IssueCert(spec, PooledKey(KeyType::kRsa2048, 1), &issuer));
  };
  // This root carries an unknown critical extension and nameConstraints; once stored, neither is
  // looked at.
  CertSpec root_spec = CaSpec("Extended Root");
  root_spec.extensions = {unknown, name_constraints};
  Issued odd_root = Must(IssueCert(root_spec, PooledKey(KeyType::kRsa2048, 3)));

  struct Case {
    const char* why;
    std::vector<CertExtension> leaf, intermediate;
    bool want;
  } cases[] = {
      {"no further extensions", {}, {}, true},
      {"unknown critical extension on the leaf", {unknown}, {}, false},
      {"unknown extension, not critical", {unknown_not_critical}, {}, true},
      {"unknown critical extension on the intermediate", {}, {unknown}, false},
      {"critical extKeyUsage, certificatePolicies and subjectAltName",
       {code_signing, any_policy, alt_name},
       {any_policy},
       true},
      {"critical nameConstraints are not enforced, so refused",
       {},
       {name_constraints},
       false},
      {"critical policyConstraints are not enforced, so refused",
       {},
       {policy_constraints},
       false},
  };
  // Each row issues a new intermediate under root_ and a leaf under it, and carries only that
  // intermediate.
  for (const Case& c : cases) {
    Issued inter = ca_under(*root_, c.intermediate);
    Issued leaf = leaf_under(inter, c.leaf);
    EXPECT_EQ(Trusted(leaf, {root_}, {&inter}), c.want) << c.why;
  }

  // The anchor is taken as it is, and a stored certificate is trusted
  // whatever it carries.
  Issued under_odd_root = leaf_under(odd_root, {});
  EXPECT_TRUE(Trusted(under_odd_root, {&odd_root}, {}));
  Issued odd_leaf = leaf_under(*root_, {unknown});
  // VerifyRootChain compares DER with the stored roots before it looks for unknown critical
  // extensions on the leaf.
  EXPECT_TRUE(Trusted(odd_leaf, {&odd_leaf}, {}));
  // An intermediate that is also stored is an anchor too.
  Issued odd_inter = ca_under(*root_, {unknown});
  Issued below_odd = leaf_under(odd_inter, {});
  // Carried, odd_inter fails MayLink; stored, it is a root candidate, for which MayLink is
  // skipped.
  EXPECT_FALSE(Trusted(below_odd, {root_}, {&odd_inter}));
  EXPECT_TRUE(Trusted(below_odd, {root_, &odd_inter}, {}));
}

// A carried CA with pathLen n allows at most n links that are not self-issued between itself and
// the leaf, the leaf not counted; the stored anchor's pathLen is never applied.
TEST_F(ChainTest, PathLengthConstraintsOfIntermediates) {
  auto ca = [](const std::string& name, int path_len, const Issued& issuer,
               int key) {
    CertSpec spec = CaSpec(name);
    spec.path_len = path_len;
    return Must(IssueCert(spec, PooledKey(KeyType::kSm2, key), &issuer));
  };
  auto leaf_under = [](const Issued& issuer) {
    return Must(
        IssueCert(LeafSpec("Leaf"), PooledKey(KeyType::kSm2, 2), &issuer));
  };
  // p0, p1 and none share one name and key 30 and differ only in pathLen (-1 meaning none); the
  // Lower CAs share key 31.
  Issued p0 = ca("Upper CA", 0, *root_, 30);
  Issued p1 = ca("Upper CA", 1, *root_, 30);
  Issued none = ca("Upper CA", -1, *root_, 30);
  Issued lower_of_p0 = ca("Lower CA", -1, p0, 31);
  Issued lower_of_p1 = ca("Lower CA", -1, p1, 31);
  Issued lower_of_none = ca("Lower CA", -1, none, 31);
  Issued lowest = ca("Lowest CA", -1, lower_of_p1, 32);
  // A new key of p0's own name: self-issued, so it does not count.
  Issued rollover = ca("Upper CA", -1, p0, 33);
  Issued anchor_p0 = ca("Anchor CA", 0, *root_, 34);
  Issued below_anchor = ca("Lower CA", -1, anchor_p0, 31);

  // Trace for pathLen 0 with an intermediate below it: Search(leaf, 0, 0) admits Lower CA,
  // Search(Lower CA, 1, 1) then tests MayLink(p0, 1, 1), and 1 <= 0 fails. Under rollover the
  // middle link is self-issued, so below stays 0 and p0 passes with 0 <= 0.
  struct Case {
    const char* why;
    Issued leaf;
    std::vector<const Issued*> roots, intermediates;
    bool want;
  } cases[] = {
      {"pathLen 0 right above the leaf", leaf_under(p0), {root_}, {&p0}, true},
      {"pathLen 0 with an intermediate below it",
       leaf_under(lower_of_p0),
       {root_},
       {&p0, &lower_of_p0},
       false},
      {"pathLen 1 with one intermediate below it",
       leaf_under(lower_of_p1),
       {root_},
       {&p1, &lower_of_p1},
       true},
      {"pathLen 1 with two intermediates below it",
       leaf_under(lowest),
       {root_},
       {&p1, &lower_of_p1, &lowest},
       false},
      {"no pathLen",
       leaf_under(lower_of_none),
       {root_},
       {&none, &lower_of_none},
       true},
      {"pathLen 0 above a self-issued intermediate",
       leaf_under(rollover),
       {root_},
       {&p0, &rollover},
       true},
      {"the anchor's pathLen is not applied",
       leaf_under(below_anchor),
       {&anchor_p0},
       {&below_anchor},
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Trusted(c.leaf, c.roots, c.intermediates), c.want) << c.why;
  }
}

TEST_F(ChainTest, SignatureChecksDrawOnTheBudget) {
  // The leaf's issuer name is shared by 40 look-alike CAs whose keys did not
  // sign it; the real issuer is found among them.
  std::vector<Issued> alikes;
  for (int i = 0; i < 40; ++i) {
    const int keys[] = {0, 3, 4, 5};  // never the real issuer's key 1
    alikes.push_back(Must(IssueCert(
        CaSpec("Inter CA"), PooledKey(KeyType::kRsa2048, keys[i % 4]), root_)));
  }
  // The leaf is signed by inter_, key 1.
  Issued leaf = Must(
      IssueCert(LeafSpec("Leaf"), PooledKey(KeyType::kRsa2048, 2), inter_));
  CertInfo info;
  info.cert = Parse(leaf);
  info.rootCerts = {Parse(*root_)};
  std::vector<CertPtr> links;
  for (const Issued& a : alikes) links.push_back(Parse(a));
  std::vector<CertPtr> with_real = links;
  with_real.push_back(Parse(*inter_));

  VerifyBudget plenty;
  // No look-alike verifies the leaf, so the search never goes deeper than the leaf's candidates:
  // 40 checks, under kMaxSignatureChecks of 64, and the budget is not spent.
  EXPECT_FALSE(info.VerifyRootChain(links, &plenty));
  // Look-alikes signed by the root are CAs, so each is checked against the
  // leaf; none is checked twice.
  EXPECT_EQ(plenty.key_operations_used(), 40u);
  EXPECT_FALSE(plenty.spent());

  VerifyBudget enough;
  // Equal subjects keep their DER order, so the real issuer may come after all 40 look-alikes: at
  // most 40 failed checks, one for the leaf and one for inter_ against root_, 42 in all.
  EXPECT_TRUE(info.VerifyRootChain(with_real, &enough));
  EXPECT_LE(enough.key_operations_used(), 42u);

  // A budget of 10 ends the search after ten checks and reports itself spent, and the call returns
  // false without trying the remaining look-alikes.
  VerifyBudget small(10, VerifyBudget::kCertificates);
  EXPECT_FALSE(info.VerifyRootChain(links, &small));
  EXPECT_TRUE(small.spent());
  EXPECT_EQ(small.key_operations_used(), 10u);

  // A stored certificate needs no check at all.
  VerifyBudget none(0, 0);
  // Even a zero budget suffices, since a leaf equal to a stored root is accepted before any
  // signature check.
  CertInfo stored{Parse(*root_), {Parse(*root_)}};
  EXPECT_TRUE(stored.VerifyRootChain({}, &none));
}

}  // namespace
}  // namespace tolvex::cert

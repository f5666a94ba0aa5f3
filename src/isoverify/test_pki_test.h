#ifndef TOLVEX_ISOVERIFY_TEST_PKI_TEST_H_
#define TOLVEX_ISOVERIFY_TEST_PKI_TEST_H_

#include <cstdlib>
#include <vector>

#include "cert/cert.h"
#include "signkit/test_pki.h"

// The certificates that the verification tests of this unit sign with, made
// once per process.
namespace tolvex::isoverify::testing {

struct VerifyPki {
  signkit::Issued rsa_root;
  signkit::Issued rsa_intermediate;
  signkit::Issued rsa_leaf;         // issued by rsa_intermediate
  signkit::Issued rsa_direct_leaf;  // issued by rsa_root
  signkit::Issued sm2_root;
  signkit::Issued sm2_leaf;          // issued by sm2_root
  signkit::Issued sha1_leaf;         // RSA, issued by rsa_root with SHA-1
  signkit::Issued sm2_key_rsa_cert;  // SM2 key, issued by rsa_root
  signkit::Issued untrusted_root;
  signkit::Issued untrusted_leaf;  // RSA, issued by untrusted_root
  // rsa_root and sm2_root, parsed: the trust anchors of the tests.
  std::vector<cert::CertPtr> roots;
};

inline signkit::Issued MustIssue(StatusOr<signkit::Issued> issued) {
  if (!issued.ok()) std::abort();
  return std::move(issued).value();
}

inline const VerifyPki& TestPki() {
  static const VerifyPki* pki = [] {
    using signkit::KeyType;
    auto* p = new VerifyPki;
    p->rsa_root = MustIssue(signkit::MakeRoot(KeyType::kRsa2048, "RSA Root"));
    p->rsa_intermediate = MustIssue(signkit::MakeIntermediate(
        KeyType::kRsa2048, "RSA Intermediate", p->rsa_root));
    p->rsa_leaf = MustIssue(
        signkit::MakeLeaf(KeyType::kRsa2048, "RSA Leaf", p->rsa_intermediate));
    p->rsa_direct_leaf = MustIssue(
        signkit::MakeLeaf(KeyType::kRsa2048, "RSA Direct", p->rsa_root));
    p->sm2_root = MustIssue(signkit::MakeRoot(KeyType::kSm2, "SM2 Root"));
    p->sm2_leaf =
        MustIssue(signkit::MakeLeaf(KeyType::kSm2, "SM2 Leaf", p->sm2_root));
    signkit::CertSpec sha1;
    sha1.common_name = "SHA-1 Leaf";
    sha1.digest = signkit::CertDigest::kSha1WithRsa;
    p->sha1_leaf = MustIssue(signkit::IssueCert(
        sha1, signkit::PooledKey(KeyType::kRsa2048, 2), &p->rsa_root));
    p->sm2_key_rsa_cert =
        MustIssue(signkit::MakeLeaf(KeyType::kSm2, "SM2 Mixed", p->rsa_root));
    p->untrusted_root = MustIssue(
        signkit::MakeRoot(KeyType::kRsa2048, "Untrusted Root", /*key=*/5));
    p->untrusted_leaf = MustIssue(signkit::MakeLeaf(
        KeyType::kRsa2048, "Untrusted Leaf", p->untrusted_root));
    for (const signkit::Issued* root : {&p->rsa_root, &p->sm2_root}) {
      StatusOr<cert::CertPtr> c = cert::parseCertificate(root->der);
      if (!c.ok()) std::abort();
      p->roots.push_back(*c);
    }
    return p;
  }();
  return *pki;
}

}  // namespace tolvex::isoverify::testing

#endif  // TOLVEX_ISOVERIFY_TEST_PKI_TEST_H_

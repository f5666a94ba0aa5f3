#ifndef TOLVEX_ISOVERIFY_TESTING_H_
#define TOLVEX_ISOVERIFY_TESTING_H_

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "base/bytes.h"
#include "base/der.h"
#include "cert/cert.h"
#include "isoverify/envelope.h"
#include "testkit/test_pki.h"

// Test support of this unit (test code only): small DER builders and the
// certificates that the verification tests sign with.
namespace tolvex::isoverify::testing {

// Small DER builders.
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes Tlv(der::Tag tag, std::initializer_list<Bytes> parts) {
  return der::Encode(tag, Cat(parts));
}
inline Bytes Seq(std::initializer_list<Bytes> parts) {
  return Tlv(der::kSequence, parts);
}
inline Bytes Set(std::initializer_list<Bytes> parts) {
  return Tlv(der::kSet, parts);
}
inline Bytes Ctx(uint32_t n, std::initializer_list<Bytes> parts) {
  return Tlv(der::ContextTag(n, true), parts);
}
inline Bytes Int(int64_t v) {
  der::Writer w;
  w.AddInt64(v);
  return w.Take();
}
inline Bytes Oid(ByteView content) { return der::Encode(der::kOid, content); }
inline Bytes Oct(const Bytes& content) {
  return der::Encode(der::kOctetString, content);
}

// Every envelope of a signature file's DER body, decoded as
// ParseFirstEnvelope decodes them. The result views body.
inline StatusOr<std::vector<signedEnvelope>> ParseEnvelopes(ByteView body) {
  if (body.empty()) return Error("no signed envelope");
  std::vector<signedEnvelope> out;
  while (!body.empty()) {
    StatusOr<signedEnvelope> envelope = NextEnvelope(&body);
    if (!envelope.ok()) return envelope.status();
    out.push_back(std::move(*envelope));
  }
  return out;
}

// The certificates that the verification tests sign with, made once per
// process.

struct VerifyPki {
  testkit::Issued rsa_root;
  testkit::Issued rsa_intermediate;
  testkit::Issued rsa_leaf;         // issued by rsa_intermediate
  testkit::Issued rsa_direct_leaf;  // issued by rsa_root
  testkit::Issued sm2_root;
  testkit::Issued sm2_leaf;          // issued by sm2_root
  testkit::Issued sha1_leaf;         // RSA, issued by rsa_root with SHA-1
  testkit::Issued sm2_key_rsa_cert;  // SM2 key, issued by rsa_root
  testkit::Issued untrusted_root;
  testkit::Issued untrusted_leaf;  // RSA, issued by untrusted_root
  // rsa_root and sm2_root, parsed: the trust anchors of the tests.
  std::vector<cert::CertPtr> roots;
};

inline testkit::Issued MustIssue(StatusOr<testkit::Issued> issued) {
  if (!issued.ok()) std::abort();
  return std::move(issued).value();
}

inline const VerifyPki& TestPki() {
  static const VerifyPki* pki = [] {
    using testkit::KeyType;
    auto* p = new VerifyPki;
    p->rsa_root = MustIssue(testkit::MakeRoot(KeyType::kRsa2048, "RSA Root"));
    p->rsa_intermediate = MustIssue(testkit::MakeIntermediate(
        KeyType::kRsa2048, "RSA Intermediate", p->rsa_root));
    p->rsa_leaf = MustIssue(
        testkit::MakeLeaf(KeyType::kRsa2048, "RSA Leaf", p->rsa_intermediate));
    p->rsa_direct_leaf = MustIssue(
        testkit::MakeLeaf(KeyType::kRsa2048, "RSA Direct", p->rsa_root));
    p->sm2_root = MustIssue(testkit::MakeRoot(KeyType::kSm2, "SM2 Root"));
    p->sm2_leaf =
        MustIssue(testkit::MakeLeaf(KeyType::kSm2, "SM2 Leaf", p->sm2_root));
    testkit::CertSpec sha1;
    sha1.common_name = "SHA-1 Leaf";
    sha1.digest = testkit::CertDigest::kSha1WithRsa;
    p->sha1_leaf = MustIssue(testkit::IssueCert(
        sha1, testkit::PooledKey(KeyType::kRsa2048, 2), &p->rsa_root));
    p->sm2_key_rsa_cert =
        MustIssue(testkit::MakeLeaf(KeyType::kSm2, "SM2 Mixed", p->rsa_root));
    p->untrusted_root = MustIssue(
        testkit::MakeRoot(KeyType::kRsa2048, "Untrusted Root", /*key=*/5));
    p->untrusted_leaf = MustIssue(testkit::MakeLeaf(
        KeyType::kRsa2048, "Untrusted Leaf", p->untrusted_root));
    for (const testkit::Issued* root : {&p->rsa_root, &p->sm2_root}) {
      StatusOr<cert::CertPtr> c = cert::parseCertificate(root->der);
      if (!c.ok()) std::abort();
      p->roots.push_back(*c);
    }
    return p;
  }();
  return *pki;
}

}  // namespace tolvex::isoverify::testing

#endif  // TOLVEX_ISOVERIFY_TESTING_H_

// Hostile signature files for bench/hostile.sh: files that try to make one
// verification expensive in CPU or memory. "make" writes them, with the data
// file they claim to sign and a trusted directory holding the root that the
// chain search must look for; "verify" runs the verification run's steps on
// one of them (read the signature file, PEM, envelopes, verification against
// the whole-file digest of DATA with the certificates of TRUST_DIR as roots)
// and prints the outcome and what the verification spent.
//
//   tolvex_hostile_bench make DIR
//   tolvex_hostile_bench verify SIGN_FILE DATA TRUST_DIR
//
// make: DIR gets data.bin, trust/root.crt and the cases of Make (*.sig).
// verify prints one line: the message (or "accepted"), a tab, the units of
// public-key operations, a tab, the certificates parsed.

#include <openssl/rand.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/der.h"
#include "base/file.h"
#include "base/pem.h"
#include "cert/cert.h"
#include "cert/trust_dir.h"
#include "input/input_file.h"
#include "isoverify/envelope.h"
#include "isoverify/oids.h"
#include "isoverify/pkcs7_verify.h"
#include "sha256/sha256.h"
#include "signkit/signfile_builder.h"
#include "testkit/test_pki.h"

namespace tolvex {
namespace {

using testkit::CertSpec;
using testkit::Issued;
using testkit::KeyType;

// DER bodies are kept below this, so that the PEM text stays below 64 MiB.
constexpr size_t kBodyLimit = 48'000'000;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "tolvex_hostile_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T Must(StatusOr<T> v) {
  if (!v.ok()) Die(v.status().message());
  return std::move(v).value();
}

void Append(Bytes* out, ByteView b) {
  out->insert(out->end(), b.begin(), b.end());
}

Bytes RandomBytes(size_t n) {
  Bytes b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) Die("no random bytes");
  b[0] |= 0x80;      // full length
  b[n - 1] |= 0x01;  // odd
  return b;
}

struct Pki {
  Issued root;  // trusted; no hostile certificate names it
  // "Hostile CA", never carried; RSA-3072, so that the signatures it makes
  // have the length that a look-alike's key demands before it computes.
  Issued signer_ca;
  Issued signer;  // RSA-2048, e = 65537, issued by signer_ca
  // CA certificates named "Hostile CA" like the signer's issuer, each with a
  // random 3072-bit modulus and a 3071-bit public exponent.
  std::vector<Bytes> look_alikes;
  // The same with the costliest keys that parse: 16384-bit moduli and the
  // exponent 2^31 - 1; and the signer's certificate with a signature of their
  // length, so that each check computes.
  std::vector<Bytes> max_look_alikes;
  Bytes max_signer;
  // Ordinary chain for nesting: a leaf under an intermediate whose issuer
  // bears the trusted root's name but is another key.
  Issued fake_root, plain_ca, plain_leaf;
  Issued small_leaf;  // SM2, a small certificate
};

// The certificate with its signature value replaced by random octets of this
// length.
Bytes WithRandomSignature(ByteView cert, size_t length) {
  der::Reader top(cert), body;
  der::Element tbs, alg, sig;
  if (!top.ReadContents(der::kSequence, &body) ||
      !body.ReadElement(der::kSequence, &tbs) ||
      !body.ReadElement(der::kSequence, &alg)) {
    Die("cannot read a certificate");
  }
  Bytes bits = {0x00};
  Append(&bits, RandomBytes(length));
  der::Writer w;
  w.AddRaw(tbs.full);
  w.AddRaw(alg.full);
  w.AddElement(der::kBitString, bits);
  return der::Encode(der::kSequence, w.bytes());
}

Pki MakePki() {
  Pki p;
  p.root = Must(testkit::MakeRoot(KeyType::kRsa2048, "Hostile Bench Root", 0));
  CertSpec ca;
  ca.common_name = "Hostile CA";
  ca.ca = true;
  ca.key_cert_sign = true;
  p.signer_ca =
      Must(testkit::IssueCert(ca, testkit::PooledKey(KeyType::kRsa3072, 1)));
  p.signer = Must(
      testkit::MakeLeaf(KeyType::kRsa2048, "Hostile Signer", p.signer_ca, 2));
  for (int i = 0; i < 64; ++i) {
    UniquePtr<EVP_PKEY> key =
        Must(testkit::RandomRsaPublicKey(3072, RandomBytes(3071 / 8 + 1)));
    p.look_alikes.push_back(
        Must(testkit::IssueCert(ca, std::move(key), &p.signer_ca)).der);
  }
  const Bytes max_exponent = {0x7F, 0xFF, 0xFF, 0xFF};
  for (int i = 0; i < 64; ++i) {
    UniquePtr<EVP_PKEY> key =
        Must(testkit::RandomRsaPublicKey(16384, max_exponent));
    p.max_look_alikes.push_back(
        Must(testkit::IssueCert(ca, std::move(key), &p.signer_ca)).der);
  }
  p.max_signer = WithRandomSignature(p.signer.der, 16384 / 8);
  p.fake_root =
      Must(testkit::MakeRoot(KeyType::kRsa2048, "Hostile Bench Root", 3));
  p.plain_ca = Must(
      testkit::MakeIntermediate(KeyType::kRsa2048, "Plain CA", p.fake_root, 4));
  p.plain_leaf =
      Must(testkit::MakeLeaf(KeyType::kRsa2048, "Plain Signer", p.plain_ca, 5));
  p.small_leaf = Must(testkit::MakeLeaf(KeyType::kSm2, "S", p.root, 0));
  return p;
}

Bytes SignerInfo(const Issued& who, ByteView digest,
                 std::vector<Bytes> unauthenticated = {}) {
  return Must(signkit::SignerInfoOf(who, digest, std::move(unauthenticated)));
}

// A level whose signature verifies and whose chain search meets the 64
// look-alike issuers, carrying the nested attributes given.
Bytes LookAlikeLevel(const Pki& p, ByteView digest, std::vector<Bytes> nested) {
  std::vector<Bytes> certs = {p.signer.der};
  certs.insert(certs.end(), p.look_alikes.begin(), p.look_alikes.end());
  return signkit::SignedDataOf(
      digest, certs, {SignerInfo(p.signer, digest, std::move(nested))});
}

// A level like LookAlikeLevel with the costliest keys.
Bytes MaxKeyLevel(const Pki& p, ByteView digest, std::vector<Bytes> nested) {
  std::vector<Bytes> certs = {p.max_signer};
  certs.insert(certs.end(), p.max_look_alikes.begin(), p.max_look_alikes.end());
  return signkit::SignedDataOf(
      digest, certs, {SignerInfo(p.signer, digest, std::move(nested))});
}

Bytes MaxKeysNested(const Pki& p, ByteView digest) {
  Bytes sd = MaxKeyLevel(p, digest, {});
  for (int i = 1; i < 11; ++i) {
    sd = MaxKeyLevel(p, digest, {signkit::NestedSignatureAttribute(sd)});
  }
  return signkit::BuildEnvelope(sd);
}

Bytes MaxKeysWide(const Pki& p, ByteView digest) {
  Bytes attribute =
      signkit::NestedSignatureAttribute(MaxKeyLevel(p, digest, {}));
  return signkit::BuildEnvelope(
      MaxKeyLevel(p, digest, std::vector<Bytes>(256, attribute)));
}

// Eleven levels of look-alikes, each nested in the one before.
Bytes ExponentNested(const Pki& p, ByteView digest) {
  Bytes sd = LookAlikeLevel(p, digest, {});
  for (int i = 1; i < 11; ++i)
    sd = LookAlikeLevel(p, digest, {signkit::NestedSignatureAttribute(sd)});
  return signkit::BuildEnvelope(sd);
}

// One level of look-alikes carrying 256 more side by side.
Bytes ExponentWide(const Pki& p, ByteView digest) {
  Bytes attribute =
      signkit::NestedSignatureAttribute(LookAlikeLevel(p, digest, {}));
  return signkit::BuildEnvelope(
      LookAlikeLevel(p, digest, std::vector<Bytes>(256, attribute)));
}

// 255 levels of ordinary RSA-2048 keys: each signature verifies, each chain
// ends at a look-alike of the trusted root; the innermost is trusted.
Bytes Nested255(const Pki& p, ByteView digest) {
  Issued trusted_leaf =
      Must(testkit::MakeLeaf(KeyType::kRsa2048, "Good Signer", p.root, 6));
  Bytes sd = signkit::SignedDataOf(digest, {trusted_leaf.der},
                                   {SignerInfo(trusted_leaf, digest)});
  for (int i = 1; i < 255; ++i) {
    sd = signkit::SignedDataOf(
        digest, {p.plain_leaf.der, p.plain_ca.der},
        {SignerInfo(p.plain_leaf, digest,
                    {signkit::NestedSignatureAttribute(sd)})});
  }
  return signkit::BuildEnvelope(sd);
}

// As many small certificates as fit, after the signer's own.
Bytes ManyCertificates(const Pki& p, ByteView digest) {
  Bytes certs;
  Append(&certs, p.signer.der);
  size_t n = 1;
  while (certs.size() + p.small_leaf.der.size() < kBodyLimit - 4096) {
    Append(&certs, p.small_leaf.der);
    ++n;
  }
  std::fprintf(stderr, "  many-certs: %zu certificates\n", n);
  der::Writer sd;
  sd.AddInt64(1);
  sd.AddElement(der::kSet, {});
  Bytes content = signkit::SignedDataOf(digest, {}, {});
  // Reuse the builder's ContentInfo: the third element of its SignedData.
  der::Reader in(content), seq;
  der::Element skip, content_info;
  if (!in.ReadContents(der::kSequence, &seq) || !seq.ReadAny(&skip) ||
      !seq.ReadAny(&skip) || !seq.ReadAny(&content_info)) {
    Die("cannot read the built SignedData");
  }
  sd.AddRaw(content_info.full);
  sd.AddElement(der::ContextTag(0, true), certs);
  sd.AddElement(der::kSet, SignerInfo(p.signer, digest));
  return signkit::BuildEnvelope(der::Encode(der::kSequence, sd.bytes()));
}

// The smallest SignerInfo that decodes.
Bytes MinimalSignerInfo() {
  der::Writer issuer_serial, alg, si;
  issuer_serial.AddElement(der::kSequence, {});
  issuer_serial.AddInt64(1);
  const Bytes oid = {0x2A};
  alg.AddOid(oid);
  si.AddInt64(1);
  si.AddElement(der::kSequence, issuer_serial.bytes());
  si.AddElement(der::kSequence, alg.bytes());
  si.AddElement(der::kSequence, alg.bytes());
  si.AddOctetString({});
  return der::Encode(der::kSequence, si.bytes());
}

// A valid first signer info and as many minimal ones as fit.
Bytes ManySigners(const Pki& p, ByteView digest) {
  std::vector<Bytes> signers = {SignerInfo(p.signer, digest)};
  const Bytes minimal = MinimalSignerInfo();
  size_t size = signers[0].size() + 8192;
  while (size + minimal.size() < kBodyLimit) {
    signers.push_back(minimal);
    size += minimal.size();
  }
  std::fprintf(stderr, "  many-signers: %zu signer infos\n", signers.size());
  return signkit::BuildEnvelope(
      signkit::SignedDataOf(digest, {p.signer.der}, std::move(signers)));
}

// A first signer info with as many minimal unauthenticated attributes as fit.
Bytes ManyAttributes(const Pki& p, ByteView digest) {
  der::Writer attr;
  attr.AddOid(Bytes{0x2A});
  attr.AddNull();
  const Bytes one = der::Encode(der::kSequence, attr.bytes());
  std::vector<Bytes> attrs((kBodyLimit - 8192) / one.size(), one);
  std::fprintf(stderr, "  many-attributes: %zu attributes\n", attrs.size());
  return signkit::BuildEnvelope(
      signkit::SignedDataOf(digest, {p.signer.der},
                            {SignerInfo(p.signer, digest, std::move(attrs))}));
}

// A valid envelope followed by as many minimal envelopes as fit.
Bytes ManyEnvelopes(const Pki& p, ByteView digest) {
  Bytes body = signkit::BuildEnvelope(signkit::SignedDataOf(
      digest, {p.signer.der}, {SignerInfo(p.signer, digest)}));
  der::Writer sd;
  sd.AddInt64(1);
  sd.AddElement(der::kSet, {});
  sd.AddNull();
  sd.AddElement(der::kSet, {});
  const Bytes minimal =
      signkit::BuildEnvelope(der::Encode(der::kSequence, sd.bytes()));
  size_t n = 0;
  while (body.size() + minimal.size() < kBodyLimit) {
    Append(&body, minimal);
    ++n;
  }
  std::fprintf(stderr, "  many-envelopes: %zu envelopes after the first\n", n);
  return body;
}

struct Case {
  const char* name;
  std::function<Bytes(const Pki&, ByteView)> build;
};

int Make(const std::string& dir) {
  const Bytes data(1024, 0x42);
  const Bytes digest = Must(sha256::Sha256(data));
  Pki p = MakePki();
  ::mkdir(dir.c_str(), 0755);
  ::mkdir((dir + "/trust").c_str(), 0755);
  Status st = testkit::WriteTextFile(dir + "/data.bin", ToString(data));
  if (st.ok()) st = testkit::WriteTextFile(dir + "/trust/root.crt", p.root.pem);
  if (!st.ok()) Die(st.message());
  const Case cases[] = {
      {"exponent-nested", ExponentNested}, {"exponent-wide", ExponentWide},
      {"max-keys-nested", MaxKeysNested},  {"max-keys-wide", MaxKeysWide},
      {"nested-255", Nested255},           {"many-certs", ManyCertificates},
      {"many-signers", ManySigners},       {"many-attributes", ManyAttributes},
      {"many-envelopes", ManyEnvelopes},
  };
  for (const Case& c : cases) {
    std::fprintf(stderr, "making %s\n", c.name);
    Bytes body = c.build(p, digest);
    st = testkit::WriteTextFile(dir + "/" + c.name + ".sig",
                                signkit::ArmorPem(body));
    if (!st.ok()) Die(st.message());
  }
  return 0;
}

int Verify(const std::string& sign_path, const std::string& data_path,
           const std::string& trust_dir) {
  // Read as the tool reads it: at most 64 MiB, into one reservation.
  Bytes sign_file = Must(input::ReadSignatureFile(sign_path));
  Bytes digest = Must(sha256::Sha256(Must(ReadWholeFile(data_path))));
  std::vector<cert::CertPtr> roots;
  for (const cert::TrustDirEntry& entry :
       cert::ScanTrustDir(trust_dir).entries) {
    if (entry.status == cert::EntryStatus::kLoaded) roots.push_back(entry.cert);
  }
  cert::VerifyBudget budget;
  std::string outcome;
  std::optional<Bytes> body = DecodeFirstPemBlock(std::string_view(
      reinterpret_cast<const char*>(sign_file.data()), sign_file.size()));
  if (!body || body->empty()) {
    outcome = "extract sign file failed!";
  } else if (StatusOr<isoverify::signedEnvelope> first =
                 isoverify::ParseFirstEnvelope(*body);
             !first.ok()) {
    outcome = "failed to verify pkcs7";
  } else {
    Status s = isoverify::pkcs7SignatureVerifyWithSignData(
        first->content, digest, {}, roots, nullptr, &budget);
    outcome = s.ok() ? "accepted" : s.message();
  }
  std::printf("%s\t%zu\t%zu\n", outcome.c_str(), budget.key_operations_used(),
              budget.certificates_used());
  return 0;
}

}  // namespace
}  // namespace tolvex

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "make") return tolvex::Make(argv[2]);
  if (argc == 5 && std::string(argv[1]) == "verify") {
    return tolvex::Verify(argv[2], argv[3], argv[4]);
  }
  std::fprintf(stderr,
               "usage: tolvex_hostile_bench make DIR\n"
               "       tolvex_hostile_bench verify SIGN_FILE DATA TRUST_DIR\n");
  return 2;
}

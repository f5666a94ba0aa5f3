/*
 * Tests the PKCS#7 verification entry points with signatures built on the fly. Each case builds a
 * SignedData with the signkit builders and the test PKI, wraps it in an envelope and parses it
 * back with ParseEnvelopes, so the verifier gets it as a signature file would give it. The case
 * then compares the returned Status with the expected message. Most tests are tables run through
 * RunCases or a local loop. The later tests drive the nesting bounds, the certificate and
 * signer-info caps and the VerifyBudget to their edges, then truncate and flip every octet of a
 * good body.
 */
#include "isoverify/pkcs7_verify.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "cert/trust_store.h"
#include "isoverify/attributes.h"
#include "isoverify/content.h"
#include "isoverify/messages.h"
#include "isoverify/oids.h"
#include "isoverify/testing.h"
#include "sha256/sha256.h"
#include "signkit/signfile_builder.h"

namespace tolvex::isoverify {
namespace {

using namespace testing;  // NOLINT: the DER builders and the test PKI
using signkit::SignedDataSpec;
using signkit::SignerSpec;
using testkit::Issued;

// SHA-256 of the seed text. The three digests below differ only by seed, so a signature made over
// one never matches another.
Bytes Digest(std::string_view seed) {
  return std::move(sha256::Sha256(AsBytes(seed))).value();
}
// kWhole plays the whole-file digest and kChunk the chunk digest. kOther is the digest of some
// other file and is used to make a level fail its CodeDigest or messageDigest check.
const Bytes kWhole = Digest("whole file");
const Bytes kChunk = Digest("chunk digest");
const Bytes kOther = Digest("another file");

// Tests change fields of the returned spec (attributes, signature, certificate) before building,
// so each case differs from a valid signer in one place.
SignerSpec Signer(const Issued& who, ByteView digest) {
  return signkit::SignerOf(who, digest);
}

// On a builder error it records a test failure but still returns empty bytes. The case then runs
// on to its own expectation instead of aborting the whole table.
Bytes MustBuild(const SignerSpec& spec) {
  StatusOr<Bytes> si = signkit::BuildSignerInfo(spec);
  if (!si.ok()) {
    ADD_FAILURE() << si.status().message();
    return {};
  }
  return std::move(si).value();
}

// A SignedData carrying certs, whose content names content_digest, with the
// given signer infos.
Bytes SignedDataOf(std::vector<Bytes> signer_infos, ByteView content_digest,
                   std::vector<Bytes> certs) {
  // Keeps the signer infos as the first argument, while signkit::SignedDataOf takes the content
  // digest first and the signer infos last.
  return signkit::SignedDataOf(content_digest, std::move(certs),
                               std::move(signer_infos));
}

// The usual SignedData: one signer over digest, the signer's certificate
// (and the chain after it) carried.
Bytes Simple(const Issued& who, ByteView digest,
             std::vector<Bytes> more_certs = {}) {
  // The signer's certificate goes first, then the rest of the chain in the order given.
  std::vector<Bytes> certs = {who.der};
  certs.insert(certs.end(), more_certs.begin(), more_certs.end());
  return SignedDataOf({MustBuild(Signer(who, digest))}, digest, certs);
}

// Outer signer over whole, chunk signer over chunk, both by who.
Bytes WithChunkSigner(const Issued& who, ByteView whole, ByteView chunk) {
  // The chunk signer is a complete signer info placed in an unauthenticated attribute of the outer
  // signer. When one is found it is checked against the chunk digest, and the outer content is not
  // examined (see ChunkSignerSearchRules).
  SignerSpec outer = Signer(who, whole);
  outer.unauthenticated_attributes = {
      signkit::ChunkSignerAttribute(MustBuild(Signer(who, chunk)))};
  return SignedDataOf({MustBuild(outer)}, whole, {who.der});
}

// The attribute that carries signed_data as a nested signature.
Bytes Nested(const Bytes& signed_data) {
  return signkit::NestedSignatureAttribute(signed_data);
}

// who's SignedData over digest (failing as the test wants) that carries
// nested attributes.
Bytes Carrying(const Issued& who, ByteView digest, ByteView content_digest,
               std::vector<Bytes> unauthenticated) {
  // Tests pass kOther as both digest and content_digest. The level then fails its own CodeDigest
  // check against kWhole, and only a nested signature in unauthenticated can accept it.
  SignerSpec spec = Signer(who, digest);
  spec.unauthenticated_attributes = std::move(unauthenticated);
  return SignedDataOf({MustBuild(spec)}, content_digest, {who.der});
}

// Verifies signed_data as the first envelope of a signature file against
// the test roots.
Status Verify(const Bytes& signed_data, ByteView digest, ByteView chunk,
              cert::VerifyBudget* budget = nullptr) {
  // Round-trips through an envelope so the content reaches the verifier as it would from a file. A
  // body that does not parse yields a message that no case expects, so that case fails. Passing no
  // store summary makes the untrusted message count only TestPki().roots.
  Bytes body = signkit::BuildEnvelope(signed_data);
  StatusOr<std::vector<signedEnvelope>> envs = ParseEnvelopes(body);
  if (!envs.ok()) return Error("test: unreadable body");
  return pkcs7SignatureVerifyWithSignData((*envs)[0].content, digest, chunk,
                                          TestPki().roots, nullptr, budget);
}

// One table row. build runs inside RunCases, so every case gets a freshly built SignedData.
struct Case {
  const char* reason;
  std::function<Bytes()> build;  // the SignedData
  Bytes digest;
  Bytes chunk;
  std::string message;  // empty: accepted
};

// A refusal is compared as a whole Status against Error(message), so both the error kind and the
// exact text must match. An acceptance prints the unexpected message when it fails.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Status s = Verify(c.build(), c.digest, c.chunk);
    if (c.message.empty()) {
      EXPECT_TRUE(s.ok()) << c.reason << ": " << s.message();
    } else {
      EXPECT_EQ(s, Error(c.message)) << c.reason;
    }
  }
}

// Each of these should verify against the test roots: a chain through a carried intermediate, a
// leaf issued directly by a root, a self-signed root, SM2 leaves, chunk signers, and empty
// digests.
TEST(Pkcs7VerifyTest, AcceptsValidSignatures) {
  const VerifyPki& pki = TestPki();
  RunCases({
      {"RSA leaf through an intermediate carried in the signature",
       [&] { return Simple(pki.rsa_leaf, kWhole, {pki.rsa_intermediate.der}); },
       kWhole,
       {},
       ""},
      {"RSA leaf issued directly by a trusted root",
       [&] { return Simple(pki.rsa_direct_leaf, kWhole); },
       kWhole,
       {},
       ""},
      {"a trusted root signing itself",
       [&] { return Simple(pki.rsa_root, kWhole); },
       kWhole,
       {},
       ""},
      {"SM2 leaf over the whole-file digest",
       [&] { return Simple(pki.sm2_leaf, kWhole); },
       kWhole,
       {},
       ""},
      {"SM2 chunk signer of a large file",
       [&] { return WithChunkSigner(pki.sm2_leaf, kWhole, kChunk); },
       {},
       kChunk,
       ""},
      {"RSA chunk signer of a large file, intermediate carried",
       [&] {
         // The chunk signer has no certificates of its own. Its RSA chain is built from the outer
         // SignedData's certificates, so the intermediate must be carried there, as "a leaf whose
         // intermediate is not carried" shows by failing.
         SignerSpec outer = Signer(pki.rsa_leaf, kWhole);
         outer.unauthenticated_attributes = {signkit::ChunkSignerAttribute(
             MustBuild(Signer(pki.rsa_leaf, kChunk)))};
         return SignedDataOf({MustBuild(outer)}, kWhole,
                             {pki.rsa_leaf.der, pki.rsa_intermediate.der});
       },
       {},
       kChunk,
       ""},
      {"empty digest in force and a CodeDigest without content octets",
       [&] { return Simple(pki.rsa_leaf, {}, {pki.rsa_intermediate.der}); },
       {},
       {},
       ""},
  });
}

// Fields the verification does not check. Changing each of them still leaves the signature
// accepted.
TEST(Pkcs7VerifyTest, IgnoresWhatTheSignatureDoesNotCover) {
  const VerifyPki& pki = TestPki();
  const Bytes sha1 = der::OidFromText("1.3.14.3.2.26");
  RunCases({
      {"elfSignDescription Version 5, CodeDigest under another tag, content "
       "of another type",
       [&] {
         // The content type OID here is arbitrary, the version is 5 and the CodeDigest sits under
         // tag [2] rather than the usual one, yet kWhole is still found and the SM2 signer
         // verifies.
         SignedDataSpec sd{
             .content_info = Seq(
                 {Oid(sha1), Ctx(0, {Seq({Int(5), Tlv(der::ContextTag(2, false),
                                                      {kWhole})})})}),
             .certificates = std::vector<Bytes>{pki.sm2_leaf.der},
             .signer_infos = {MustBuild(Signer(pki.sm2_leaf, kWhole))}};
         return signkit::BuildSignedData(sd);
       },
       kWhole,
       {},
       ""},
      {"a first messageDigest that does not match, a second that does",
       [&] {
         // An earlier messageDigest over kOther does not end the search: the verifier goes on to
         // the matching one that Signer appended.
         SignerSpec s = Signer(pki.rsa_direct_leaf, kWhole);
         s.leading_attributes = {
             Seq({Oid(oidMessageDigest), Set({Oct(kOther)})})};
         return SignedDataOf({MustBuild(s)}, kWhole, {pki.rsa_direct_leaf.der});
       },
       kWhole,
       {},
       ""},
      {"digest algorithm named as SHA-1",
       [&] {
         // The algorithm named in the signer info is not followed: the messageDigest is still
         // compared with the SHA-256 of the rebuilt content.
         SignerSpec s = Signer(pki.rsa_direct_leaf, kWhole);
         s.digest_algorithm = sha1;
         return SignedDataOf({MustBuild(s)}, kWhole, {pki.rsa_direct_leaf.der});
       },
       kWhole,
       {},
       ""},
      {"IssuerAndSerialNumber naming the second certificate",
       [&] {
         // IssuerAndSerialNumber names the intermediate, but the signature by rsa_leaf still
         // verifies, so that field does not pick the certificate used for the check.
         SignerSpec s = Signer(pki.rsa_leaf, kWhole);
         s.certificate = pki.rsa_intermediate.der;
         return SignedDataOf({MustBuild(s)}, kWhole,
                             {pki.rsa_leaf.der, pki.rsa_intermediate.der});
       },
       kWhole,
       {},
       ""},
      {"a second signer info that decodes but signs something else",
       [&] {
         // The second signer info decodes but is signed by rsa_leaf over kOther, whose certificate
         // is not carried. Acceptance shows that only the first signer info is verified.
         return SignedDataOf({MustBuild(Signer(pki.sm2_leaf, kWhole)),
                              MustBuild(Signer(pki.rsa_leaf, kOther))},
                             kWhole, {pki.sm2_leaf.der});
       },
       kWhole,
       {},
       ""},
      {"SM2 EncryptedDigest of 70 octets: s is the last 38",
       [&] {
         // Re-signs the attributes the verifier rebuilds: the content type and the SHA-256 of the
         // elfSignDescription of kWhole.
         SignerSpec s = Signer(pki.sm2_leaf, kWhole);
         Bytes md = Digest("");
         md = std::move(*sha256::Sha256(marshalElfSignDescription(kWhole)));
         Bytes sig = std::move(*signkit::SignOctets(
             pki.sm2_leaf.key.get(),
             BuildSignedAttributes(oidSignContent, md).octets));
         // Six zero octets go after the first 32. With 64 octets to start with, 64 + 6 = 70: r
         // stays the first 32 and s becomes the last 38, whose six leading zeros leave its integer
         // value unchanged.
         sig.insert(sig.begin() + 32, 6, 0x00);
         s.encrypted_digest = sig;
         return SignedDataOf({MustBuild(s)}, kWhole, {pki.sm2_leaf.der});
       },
       kWhole,
       {},
       ""},
  });
}

// One row per refusal path, each with the exact message the verifier returns for it.
TEST(Pkcs7VerifyTest, ReportsEachFailureWithItsMessage) {
  const VerifyPki& pki = TestPki();
  const Bytes signer = MustBuild(Signer(pki.rsa_direct_leaf, kWhole));
  const Bytes& cert = pki.rsa_direct_leaf.der;
  // Returns a builder that applies knob to a fresh spec of who over kWhole and carries only who's
  // certificate. Each row therefore differs from a valid SignedData in the single field knob
  // touches.
  auto with_spec = [&](std::function<void(SignerSpec*)> knob,
                       const Issued& who = TestPki().rsa_direct_leaf) {
    return [&who, knob] {
      SignerSpec s = Signer(who, kWhole);
      knob(&s);
      return SignedDataOf({MustBuild(s)}, kWhole, {who.der});
    };
  };
  // Only content_info varies; the certificate and the already built valid signer stay the same.
  // Any refusal therefore comes from the content.
  auto with_content = [&](Bytes content_info) {
    return [=] {
      return signkit::BuildSignedData(
          SignedDataSpec{.content_info = content_info,
                         .certificates = std::vector<Bytes>{cert},
                         .signer_infos = {signer}});
    };
  };
  // The encoded elfSignDescription over kWhole, used below to put extra octets after it inside
  // [0].
  const Bytes ed = marshalElfSignDescription(kWhole);
  const Bytes signing_time =
      Seq({Oid(der::OidFromText("1.2.840.113549.1.9.5")),
           Set({der::Encode(der::kUtcTime, AsBytes("250101000000Z"))})});

  RunCases({
      {"certificates absent",
       [&] {
         // With no certificates field at all, the refusal carries the signer-info message. An
         // empty but present set, in the next row, gets the certificate message instead.
         return signkit::BuildSignedData(SignedDataSpec{
             .content_digest = kWhole, .signer_infos = {signer}});
       },
       kWhole,
       {},
       kMsgSignInfo},
      {"certificates present but empty",
       [&] { return SignedDataOf({signer}, kWhole, {}); },
       kWhole,
       {},
       kMsgSignCertificate},
      {"a damaged second certificate",
       [&] {
         // The signer's own certificate comes first and is valid, yet one certificate that does
         // not parse refuses the whole SignedData.
         return SignedDataOf({signer}, kWhole, {cert, Seq({Int(1)})});
       },
       kWhole,
       {},
       kMsgSignCertificate},
      {"signer infos empty",
       [&] { return SignedDataOf({}, kWhole, {cert}); },
       kWhole,
       {},
       kMsgSignInfo},
      {"a damaged second signer info",
       [&] {
         // Unlike the accepted case above, a second signer info that does not decode refuses the
         // SignedData even though the first is valid.
         return SignedDataOf({signer, Seq({})}, kWhole, {cert});
       },
       kWhole,
       {},
       kMsgSignInfo},
      {"signer info without Version",
       with_spec([](SignerSpec* s) { s->omit_version = true; }),
       kWhole,
       {},
       kMsgSignInfo},
      {"content that is no ContentInfo",
       with_content(Int(1)),
       kWhole,
       {},
       kMsgContentInfo},
      {"content without [0] (detached)",
       with_content(Seq({Oid(oidSignContent)})),
       kWhole,
       {},
       kMsgContentInfo},
      {"content with octets after the elfSignDescription",
       with_content(Seq({Oid(oidSignContent), Ctx(0, {ed, Int(0)})})),
       kWhole,
       {},
       kMsgSignDescription},
      {"content that is no elfSignDescription",
       with_content(Seq({Oid(oidSignContent), Ctx(0, {Oct(kWhole)})})),
       kWhole,
       {},
       kMsgSignDescription},
      {"CodeDigest of another file",
       [&] { return Simple(pki.rsa_direct_leaf, kOther); },
       kWhole,
       {},
       kMsgCodeDigest},
      {"large file without chunk signer: the whole-file digest is empty",
       [&] { return Simple(pki.rsa_direct_leaf, kWhole); },
       {},
       kChunk,
       kMsgCodeDigest},
      {"small file with a chunk signer: verified against the empty chunk "
       "digest",
       [&] { return WithChunkSigner(pki.sm2_leaf, kWhole, kChunk); },
       kWhole,
       {},
       kMsgSignatureDifferent},
      {"messageDigest SET with two values",
       with_spec([](SignerSpec* s) {
         // The matching messageDigest attribute has two values in its SET; it must hold exactly
         // one value, or the attribute-value message is returned.
         s->leading_attributes = {
             Seq({Oid(oidMessageDigest), Set({Oct(kWhole), Oct(kWhole)})})};
       }),
       kWhole,
       {},
       kMsgAttrValue},
      {"messageDigest of something else",
       with_spec([](SignerSpec* s) { s->message_digest = kOther; }),
       kWhole,
       {},
       kMsgSignatureDifferent},
      {"no authenticated attributes",
       with_spec(
           [](SignerSpec* s) { s->omit_authenticated_attributes = true; }),
       kWhole,
       {},
       kMsgSignatureDifferent},
      {"a signature that also covers a signing time",
       with_spec([&](SignerSpec* s) {
         // The signature is checked over attributes rebuilt from the content type and
         // messageDigest alone, as the SM2 case above signs them. A signature that also covers the
         // signing time therefore fails the RSA check.
         s->trailing_attributes = {signing_time};
         s->sign_extra_attributes = true;
       }),
       kWhole,
       {},
       kMsgRsaFailed},
      {"the first matching messageDigest has a wrong signature",
       with_spec([&](SignerSpec* s) {
         // The first messageDigest that matches is the one whose signature is checked. A wrong
         // signature there ends with the RSA message, and the later matching attribute is not
         // tried.
         s->corrupt_signature = true;
         s->trailing_attributes = {Seq(
             {Oid(oidMessageDigest),
              Set({Oct(*sha256::Sha256(marshalElfSignDescription(kWhole)))})})};
       }),
       kWhole,
       {},
       kMsgRsaFailed},
      {"RSA signature of another length",
       with_spec([](SignerSpec* s) { s->encrypted_digest = Bytes(255, 1); }),
       kWhole,
       {},
       kMsgRsaFailed},
      {"SM2 signature changed",
       with_spec([](SignerSpec* s) { s->corrupt_signature = true; },
                 TestPki().sm2_leaf),
       kWhole,
       {},
       kMsgSm2Failed},
      {"SM2 EncryptedDigest of 31 octets",
       with_spec([](SignerSpec* s) { s->encrypted_digest = Bytes(31, 1); },
                 TestPki().sm2_leaf),
       kWhole,
       {},
       kMsgSm2Failed},
      {"SM2 EncryptedDigest of exactly 32 octets (s empty)",
       with_spec([](SignerSpec* s) { s->encrypted_digest = Bytes(32, 1); },
                 TestPki().sm2_leaf),
       kWhole,
       {},
       kMsgSm2Failed},
      {"RSA certificate signed with SHA-1",
       [&] { return Simple(pki.sha1_leaf, kWhole); },
       kWhole,
       {},
       kMsgUnsupportedAlgorithm},
      {"SM2 key in a certificate signed with SHA-256 with RSA",
       [&] { return Simple(pki.sm2_key_rsa_cert, kWhole); },
       kWhole,
       {},
       kMsgUnsupportedAlgorithm},
      {"a valid signature by an untrusted certificate",
       [&] {
         return Simple(pki.untrusted_leaf, kWhole, {pki.untrusted_root.der});
       },
       kWhole,
       {},
       "[ERR] pkcs#7: the sign certificate is not trusted: subject "
       "\"CN=Untrusted Leaf\", issuer \"CN=Untrusted Root\"; it does not "
       "chain to any of the 2 trusted certificates"},
      {"a leaf whose intermediate is not carried",
       [&] { return Simple(pki.rsa_leaf, kWhole); },
       kWhole,
       {},
       "[ERR] pkcs#7: the sign certificate is not trusted: subject "
       "\"CN=RSA Leaf\", issuer \"CN=RSA Intermediate\"; it does not chain "
       "to any of the 2 trusted certificates"},
  });
}

// How the chunk signer is chosen among the outer signer's unauthenticated attributes: the last one
// that decodes wins, the search stops at the first one that does not decode, and when none is
// found the whole-file digest is used instead.
TEST(Pkcs7VerifyTest, ChunkSignerSearchRules) {
  const VerifyPki& pki = TestPki();
  const Issued& who = pki.sm2_leaf;
  auto chunk = [&](ByteView digest) {
    return signkit::ChunkSignerAttribute(MustBuild(Signer(who, digest)));
  };
  // Its SignerInfo inside a SET: the standard form, which is no chunk signer.
  auto in_set = [&](ByteView digest) {
    return signkit::SetAttribute(MustBuild(Signer(who, digest)),
                                 oidChunkSigner);
  };
  // content_info replaces the default content only when given, so the last row can put a
  // non-ContentInfo under a chunk signer.
  auto outer = [&](std::vector<Bytes> attrs, Bytes content_info = {}) {
    SignerSpec s = Signer(who, kWhole);
    s.unauthenticated_attributes = std::move(attrs);
    SignedDataSpec sd{.content_digest = kWhole,
                      .certificates = std::vector<Bytes>{who.der},
                      .signer_infos = {MustBuild(s)}};
    if (!content_info.empty()) sd.content_info = content_info;
    return signkit::BuildSignedData(sd);
  };
  RunCases({
      {"two chunk signers: the second is verified",
       [&] {
         return outer({chunk(kOther), chunk(kChunk)});
       },
       {},
       kChunk,
       ""},
      {"two chunk signers: the second is verified, and fails",
       [&] {
         return outer({chunk(kChunk), chunk(kOther)});
       },
       {},
       kChunk,
       kMsgSignatureDifferent},
      {"one that does not decode after one that does: the earlier is kept",
       [&] {
         // The SET-wrapped attribute does not decode as a chunk signer and ends the search.
         // chunk(kOther) after it is never seen, so chunk(kChunk) stays chosen and the file is
         // accepted.
         return outer({chunk(kChunk), in_set(kChunk), chunk(kOther)});
       },
       {},
       kChunk,
       ""},
      {"one that does not decode ends the search: no chunk signer",
       [&] {
         // The search ends at the first attribute, before any chunk signer. The outer signer is
         // then checked against the empty whole-file digest and fails its CodeDigest.
         return outer({in_set(kChunk), chunk(kChunk)});
       },
       {},
       kChunk,
       kMsgCodeDigest},
      {"a chunk signer in a SET is none; the outer signer verifies",
       [&] { return outer({in_set(kChunk)}); },
       kWhole,
       {},
       ""},
      {"with a chunk signer the signed content is not examined",
       [&] { return outer({chunk(kChunk)}, Int(1)); },
       {},
       kChunk,
       ""},
  });
}

// Nested signatures are tried only when a level fails one of its checks. The last nested signature
// tried decides the message, and the chunk digest, when in force, goes down to nested levels as
// both digests.
TEST(Pkcs7VerifyTest, NestedSignatures) {
  const VerifyPki& pki = TestPki();
  const Issued& rsa = pki.rsa_direct_leaf;
  const Issued& sm2 = pki.sm2_leaf;
  auto valid = [&] { return Simple(sm2, kWhole); };
  // Fails on its RSA signature value while its CodeDigest matches kWhole.
  auto corrupt = [&] {
    SignerSpec s = Signer(rsa, kWhole);
    s.corrupt_signature = true;
    return SignedDataOf({MustBuild(s)}, kWhole, {rsa.der});
  };
  auto untrusted = [&] {
    return Simple(pki.untrusted_leaf, kWhole, {pki.untrusted_root.der});
  };
  RunCases({
      {"a failing outer signature with a valid nested one",
       [&] { return Carrying(rsa, kOther, kOther, {Nested(valid())}); },
       kWhole,
       {},
       ""},
      {"an untrusted outer signer with a valid nested signature",
       [&] {
         SignerSpec s = Signer(pki.untrusted_leaf, kWhole);
         s.unauthenticated_attributes = {Nested(valid())};
         return SignedDataOf({MustBuild(s)}, kWhole, {pki.untrusted_leaf.der});
       },
       kWhole,
       {},
       ""},
      {"a valid nested signature under oidSkippedNested is never tried",
       [&] {
         // The envelope is valid but sits under oidSkippedNested. It is not tried, and the outer
         // level's own CodeDigest refusal stands.
         return Carrying(rsa, kOther, kOther,
                         {signkit::SetAttribute(signkit::BuildEnvelope(valid()),
                                                oidSkippedNested)});
       },
       kWhole,
       {},
       kMsgCodeDigest},
      {"two failing nested signatures: the message of the second",
       [&] {
         // The first nested signature fails on trust and the second on its signature. The result
         // is the second's RSA message.
         return Carrying(rsa, kOther, kOther,
                         {Nested(untrusted()), Nested(corrupt())});
       },
       kWhole,
       {},
       kMsgRsaFailed},
      {"a nested signature accepted two levels down",
       [&] {
         Bytes middle = Carrying(rsa, kWhole, kWhole, {Nested(valid())});
         // Replaces the first middle with one whose own signature is corrupt, so the middle level
         // fails too. Acceptance can only come from the valid level two below the outer one.
         middle = [&] {
           SignerSpec s = Signer(rsa, kWhole);
           s.corrupt_signature = true;
           s.unauthenticated_attributes = {Nested(valid())};
           return SignedDataOf({MustBuild(s)}, kWhole, {rsa.der});
         }();
         return Carrying(rsa, kOther, kOther, {Nested(middle)});
       },
       kWhole,
       {},
       ""},
      {"the chunk digest is handed to nested levels as both digests",
       [&] {
         // The chunk signer signs kOther and fails, and the nested Simple over kChunk is accepted.
         // The nested level was therefore checked with kChunk as its whole-file digest.
         SignerSpec s = Signer(sm2, kWhole);
         s.unauthenticated_attributes = {
             signkit::ChunkSignerAttribute(MustBuild(Signer(sm2, kOther))),
             Nested(Simple(sm2, kChunk))};
         return SignedDataOf({MustBuild(s)}, kWhole, {sm2.der});
       },
       {},
       kChunk,
       ""},
      {"a nested SignedData of Version 2 and another content type",
       [&] {
         // Version 2 and another envelope content type are not checked for nested levels.
         SignedDataSpec sd{.version = 2,
                           .content_digest = kWhole,
                           .certificates = std::vector<Bytes>{sm2.der},
                           .signer_infos = {MustBuild(Signer(sm2, kWhole))}};
         Bytes env =
             signkit::BuildEnvelope(signkit::BuildSignedData(sd),
                                    der::OidFromText("1.2.840.113549.1.7.1"));
         return Carrying(rsa, kOther, kOther, {signkit::SetAttribute(env)});
       },
       kWhole,
       {},
       ""},
      {"a nested envelope with octets after it is skipped",
       [&] {
         // Two octets after the nested envelope make it unusable. It is skipped rather than tried,
         // and the outer CodeDigest message remains.
         Bytes env = Cat({signkit::BuildEnvelope(valid()), Bytes{0x05, 0x00}});
         return Carrying(rsa, kOther, kOther, {signkit::SetAttribute(env)});
       },
       kWhole,
       {},
       kMsgCodeDigest},
      {"a nested envelope without SignedData reports its own message",
       [&] {
         // An empty envelope has no SignedData. It is still tried, and as the last level tried its
         // signer-info message is what is returned.
         return Carrying(rsa, kOther, kOther,
                         {signkit::SetAttribute(signkit::BuildEnvelope({}))});
       },
       kWhole,
       {},
       kMsgSignInfo},
      {"a level that fails before its checks does not try nested ones",
       [&] {
         SignerSpec s = Signer(rsa, kWhole);
         s.unauthenticated_attributes = {Nested(valid())};
         // With no certificate carried, the level fails before its digest and signature checks.
         // The valid nested signature is not tried, so the certificate message stands.
         return SignedDataOf({MustBuild(s)}, kWhole, {});
       },
       kWhole,
       {},
       kMsgSignCertificate},
  });
}

// VerifyReport must name the level that decided the result, whether a chunk signer or the chunk
// digest was in force, the signer certificate and, on acceptance only, the root.
TEST(Pkcs7VerifyTest, TheReportNamesTheLevelItDecidedOn) {
  const VerifyPki& pki = TestPki();
  const cert::TrustStore store = cert::TrustStoreOf(pki.roots);
  const Issued& rsa = pki.rsa_direct_leaf;
  const Issued& sm2 = pki.sm2_leaf;
  // In the test PKI the first root anchors the RSA chains and the second the SM2 leaf, as the
  // expected roots below use them.
  const cert::CertPtr rsa_root = pki.roots[0];
  const cert::CertPtr sm2_root = pki.roots[1];
  auto corrupt = [&] {
    SignerSpec s = Signer(rsa, kWhole);
    s.corrupt_signature = true;
    return SignedDataOf({MustBuild(s)}, kWhole, {rsa.der});
  };
  using F = VerifyFailure;
  const struct {
    const char* reason;
    std::function<Bytes()> build;
    Bytes digest, chunk;
    F failure;
    int level;
    bool chunk_signer, chunk_digest;
    const Issued* signer;
    cert::CertPtr root;
  } cases[] = {
      {"RSA through an intermediate",
       [&] { return Simple(pki.rsa_leaf, kWhole, {pki.rsa_intermediate.der}); },
       kWhole,
       {},
       F::kNone,
       1,
       false,
       false,
       &pki.rsa_leaf,
       rsa_root},
      {"SM2 chunk signer",
       [&] { return WithChunkSigner(sm2, kWhole, kChunk); },
       {},
       kChunk,
       F::kNone,
       1,
       true,
       true,
       &sm2,
       sm2_root},
      {"a nested signature accepted",
       [&] {
         return Carrying(rsa, kOther, kOther, {Nested(Simple(sm2, kWhole))});
       },
       kWhole,
       {},
       F::kNone,
       2,
       false,
       false,
       &sm2,
       sm2_root},
      {"below a failed chunk signer the chunk digest is in force",
       [&] {
         SignerSpec s = Signer(sm2, kWhole);
         s.unauthenticated_attributes = {
             signkit::ChunkSignerAttribute(MustBuild(Signer(sm2, kOther))),
             Nested(Simple(sm2, kChunk))};
         return SignedDataOf({MustBuild(s)}, kWhole, {sm2.der});
       },
       {},
       kChunk,
       F::kNone,
       2,
       false,
       true,
       &sm2,
       sm2_root},
      {"another file",
       [&] { return Simple(rsa, kOther); },
       kWhole,
       {},
       F::kCodeDigest,
       1,
       false,
       false,
       &rsa,
       nullptr},
      {"a chunk signer of another file",
       [&] { return WithChunkSigner(sm2, kWhole, kOther); },
       {},
       kChunk,
       F::kSignatureDifferent,
       1,
       true,
       true,
       &sm2,
       nullptr},
      {"a corrupt signature value",
       corrupt,
       kWhole,
       {},
       F::kSignatureValue,
       1,
       false,
       false,
       &rsa,
       nullptr},
      {"a certificate signed with SHA-1",
       [&] { return Simple(pki.sha1_leaf, kWhole); },
       kWhole,
       {},
       F::kUnsupportedAlgorithm,
       1,
       false,
       false,
       &pki.sha1_leaf,
       nullptr},
      {"an untrusted signer",
       [&] {
         return Simple(pki.untrusted_leaf, kWhole, {pki.untrusted_root.der});
       },
       kWhole,
       {},
       F::kUntrusted,
       1,
       false,
       false,
       &pki.untrusted_leaf,
       nullptr},
      {"two failing nested signatures: the second one's level",
       [&] {
         return Carrying(
             sm2, kOther, kOther,
             {Nested(Simple(pki.untrusted_leaf, kWhole)), Nested(corrupt())});
       },
       kWhole,
       {},
       F::kSignatureValue,
       2,
       false,
       false,
       &rsa,
       nullptr},
      {"certificates present but empty",
       [&] {
         return SignedDataOf({MustBuild(Signer(rsa, kWhole))}, kWhole, {});
       },
       kWhole,
       {},
       F::kSignCertificate,
       1,
       false,
       false,
       nullptr,
       nullptr},
      {"content that is no ContentInfo",
       [&] {
         return signkit::BuildSignedData(
             SignedDataSpec{.content_info = Int(1),
                            .certificates = std::vector<Bytes>{rsa.der},
                            .signer_infos = {MustBuild(Signer(rsa, kWhole))}});
       },
       kWhole,
       {},
       F::kContentInfo,
       1,
       false,
       false,
       &rsa,
       nullptr},
  };
  for (const auto& c : cases) {
    Bytes body = signkit::BuildEnvelope(c.build());
    StatusOr<std::vector<signedEnvelope>> envs = ParseEnvelopes(body);
    ASSERT_TRUE(envs.ok()) << c.reason;
    VerifyReport report;
    // The same call is made with and without a report, so any effect of passing a report would
    // show up as a different Status.
    Status s = Pkcs7SignVerifyWithP7((*envs)[0].content, c.digest, c.chunk,
                                     store, nullptr, &report);
    // The report changes nothing of the result.
    EXPECT_EQ(
        s, Pkcs7SignVerifyWithP7((*envs)[0].content, c.digest, c.chunk, store))
        << c.reason;
    EXPECT_EQ(s.ok(), c.failure == F::kNone) << c.reason;
    EXPECT_EQ(report.failure, c.failure) << c.reason;
    EXPECT_EQ(report.level, c.level) << c.reason;
    EXPECT_EQ(report.chunk_signer, c.chunk_signer) << c.reason;
    EXPECT_EQ(report.chunk_digest, c.chunk_digest) << c.reason;
    if (c.signer == nullptr) {
      EXPECT_EQ(report.signer, nullptr) << c.reason;
    } else {
      ASSERT_NE(report.signer, nullptr) << c.reason;
      EXPECT_TRUE(Equal(report.signer->der(), c.signer->der)) << c.reason;
    }
    EXPECT_EQ(report.root, c.root) << c.reason;
  }
}

// A chain of levels, each failing its own check (CodeDigest of another
// file) and carrying the next; the innermost is valid.
Bytes NestedChain(int levels) {
  const Issued& who = TestPki().sm2_leaf;
  Bytes sd = Simple(who, kWhole);
  for (int i = 1; i < levels; ++i) {
    sd = Carrying(who, kOther, kOther, {Nested(sd)});
  }
  return sd;
}

TEST(Pkcs7VerifyTest, NestingDepthIsBounded) {
  // At depth kMaxNestingDepth (32) the innermost level is still tried and accepted. One more wrap
  // puts it at 33 and ends the verification with the too-many-nested message.
  EXPECT_TRUE(Verify(NestedChain(kMaxNestingDepth), kWhole, {}).ok());
  EXPECT_EQ(Verify(NestedChain(kMaxNestingDepth + 1), kWhole, {}),
            Error(kMsgTooManyNested));
}

// Builds DER from the inside out: each step puts octets or a header in front
// of what is there, so deep nesting costs linear time.
class Prepender {
 public:
  // Octets are stored reversed, so prepending is an append at the end of the vector, and Take
  // reverses once at the end.
  void Put(ByteView octets) {
    reversed_.insert(reversed_.end(), octets.rbegin(), octets.rend());
  }
  // Wraps everything written so far in a TLV with the given identifier. Lengths below 0x80 take
  // one octet; otherwise the long form is used, with big-endian octets after 0x80 | count. For n =
  // 300 the header is identifier, 0x82, 0x01, 0x2C. Put reverses it so that, after Take, it reads
  // forward in front of the content.
  void Wrap(uint8_t identifier) {
    size_t n = reversed_.size();
    Bytes header = {identifier};
    if (n < 0x80) {
      header.push_back(static_cast<uint8_t>(n));
    } else {
      Bytes len;
      for (; n > 0; n >>= 8) len.insert(len.begin(), static_cast<uint8_t>(n));
      header.push_back(static_cast<uint8_t>(0x80 | len.size()));
      header.insert(header.end(), len.begin(), len.end());
    }
    Put(header);
  }
  Bytes Take() const { return Bytes(reversed_.rbegin(), reversed_.rend()); }

 private:
  Bytes reversed_;
};

// Builds 10000 levels directly, without the signkit builders, and expects the walk to end at the
// depth bound with the too-many-nested message.
TEST(Pkcs7VerifyTest, TenThousandNestedLevelsEndAtTheBound) {
  const Issued& who = TestPki().sm2_leaf;
  // Everything of a level before its nested attribute: the nested envelope
  // is the last element of every SEQUENCE and SET around it.
  const Bytes sd_head =
      Cat({Int(1), Set({}),
           setContentInfo(marshalElfSignDescription(kOther)).Marshal(),
           Ctx(0, {who.der})});
  // The signer-info fields before the unauthenticated [1]: version, an IssuerAndSerialNumber with
  // an empty name, two algorithm identifiers and 64 octets of signature.
  const Bytes si_head =
      Cat({Int(1), Seq({Seq({}), Int(1)}),
           Seq({Oid(der::OidFromText("1.2.156.10197.1.401"))}),
           Seq({Oid(der::OidFromText("1.2.156.10197.1.301.1"))}),
           Oct(Bytes(64, 1))});
  const Bytes nested_type = der::OidFromText("1.3.6.1.4.1.311.2.4.1");
  Prepender p;
  p.Put(Simple(who, kWhole));
  // Each pass wraps from the inside out, in reverse order: [0] and the OID make the envelope, then
  // the SET and attribute type make the attribute, [1] and si_head make the SignerInfo, and the
  // SET of signer infos plus sd_head make the next SignedData.
  for (int i = 0; i < 10000; ++i) {
    // envelope { oid, [0] { SignedData { ..., SET { SignerInfo { ..., [1] {
    //   attribute { type, SET { inner } } } } } } } }
    p.Wrap(0xA0);
    p.Put(Oid(oidSignedData));
    p.Wrap(0x30);
    p.Wrap(0x31);
    p.Put(Oid(nested_type));
    p.Wrap(0x30);
    p.Wrap(0xA1);
    p.Put(si_head);
    p.Wrap(0x30);
    p.Wrap(0x31);
    p.Put(sd_head);
    p.Wrap(0x30);
  }
  Bytes sd = p.Take();
  EXPECT_EQ(Verify(sd, kWhole, {}), Error(kMsgTooManyNested));
}

TEST(Pkcs7VerifyTest, NestedLevelsTriedPerVerificationAreBounded) {
  const Issued& who = TestPki().sm2_leaf;
  const Bytes failing = Nested(Simple(who, kOther));
  const Bytes valid = Nested(Simple(who, kWhole));
  // 296 nested attributes that fail on their CodeDigest, with one valid attribute at valid_at.
  auto wide = [&](int valid_at) {
    std::vector<Bytes> attrs(kMaxNestedLevels + 40, failing);
    attrs[valid_at] = valid;
    return Carrying(who, kOther, kOther, attrs);
  };
  // At index 255 the valid one is the 256th nested level tried, still within kMaxNestedLevels. At
  // index 256 it would be the 257th, so the walk ends with the too-many-nested message before
  // reaching it.
  EXPECT_TRUE(Verify(wide(kMaxNestedLevels - 1), kWhole, {}).ok());
  EXPECT_EQ(Verify(wide(kMaxNestedLevels), kWhole, {}),
            Error(kMsgTooManyNested));
}

// The caps are checked from the decoded counts before parsing, and certificates come before signer
// infos.
TEST(Pkcs7VerifyTest, CertificatesAndSignerInfosPerSignedDataAreCapped) {
  const Issued& who = TestPki().sm2_leaf;
  const Bytes signer = MustBuild(Signer(who, kWhole));
  struct CapCase {
    const char* why;
    size_t certificates, signers;
    std::string message;
    size_t parsed;  // certificates parsed
  } cases[] = {
      {"at both caps", kMaxCertificates, kMaxSignerInfos, "", kMaxCertificates},
      {"a certificate over the cap: nothing parsed", kMaxCertificates + 1, 1,
       kMsgSignCertificate, 0},
      {"a signer info over the cap", 1, kMaxSignerInfos + 1, kMsgSignInfo, 1},
  };
  for (const CapCase& c : cases) {
    Bytes sd = SignedDataOf(std::vector<Bytes>(c.signers, signer), kWhole,
                            std::vector<Bytes>(c.certificates, who.der));
    cert::VerifyBudget budget;
    Status s = Verify(sd, kWhole, {}, &budget);
    EXPECT_EQ(s.ok() ? "" : s.message(), c.message) << c.why;
    EXPECT_EQ(budget.certificates_used(), c.parsed) << c.why;
  }
}

// Key operations counted per verification: each signature check and each certificate check against
// its issuer. RSA through an intermediate costs 1 + 1 + 1 = 3, SM2 under a root 1 + 1 = 2, and a
// CodeDigest mismatch stops before any.
TEST(Pkcs7VerifyTest, PublicKeyOperationsAreCounted) {
  const VerifyPki& pki = TestPki();
  struct CountCase {
    const char* why;
    Bytes sd;
    size_t operations;
  } cases[] = {
      {"signature, leaf and intermediate checks",
       Simple(pki.rsa_leaf, kWhole, {pki.rsa_intermediate.der}), 3},
      {"signature and the root's check", Simple(pki.sm2_leaf, kWhole), 2},
      {"a content digest of another file needs no operation",
       Simple(pki.sm2_leaf, kOther), 0},
      {"an untrusted signer, then a nested one",
       Carrying(pki.untrusted_leaf, kWhole, kWhole,
                {Nested(Simple(pki.sm2_leaf, kWhole))}),
       1 + 2},
  };
  for (const CountCase& c : cases) {
    cert::VerifyBudget budget;
    (void)Verify(c.sd, kWhole, {}, &budget);  // outcomes: tests above
    EXPECT_EQ(budget.key_operations_used(), c.operations) << c.why;
  }
}

// A spent budget ends the verification at the step that needed it, with that step's message, even
// where a nested signature would have accepted.
TEST(Pkcs7VerifyTest, ASpentBudgetEndsTheVerificationWithTheStepsMessage) {
  const VerifyPki& pki = TestPki();
  // Every level would be accepted by its nested signature.
  const Bytes nested_valid = Nested(Simple(pki.sm2_leaf, kWhole));
  SignerSpec rsa_spec = Signer(pki.rsa_leaf, kWhole);
  rsa_spec.unauthenticated_attributes = {nested_valid};
  const Bytes rsa = SignedDataOf({MustBuild(rsa_spec)}, kWhole,
                                 {pki.rsa_leaf.der, pki.rsa_intermediate.der});
  // Its chain ends without any check, at an issuer that no one carries.
  const Bytes untrusted =
      Carrying(pki.untrusted_leaf, kWhole, kWhole, {nested_valid});
  const Bytes two_certs =
      SignedDataOf({MustBuild(Signer(pki.sm2_leaf, kWhole))}, kWhole,
                   {pki.sm2_leaf.der, pki.sm2_root.der});
  struct SpentCase {
    const char* why;
    Bytes sd;
    int operations, certificates;
    std::string message;
  } cases[] = {
      {"no operation for the signature check", rsa, 0, 10, kMsgRsaFailed},
      {"SM2 signature check", Simple(pki.sm2_leaf, kWhole), 0, 10,
       kMsgSm2Failed},
      {"none left for the chain check", rsa, 1, 10,
       std::string(kMsgNotTrusted) +
           ": subject \"CN=RSA Leaf\", issuer \"CN=RSA Intermediate\"; it "
           "does not chain to any of the 2 trusted certificates"},
      {"none left for the nested level's signature", untrusted, 1, 10,
       kMsgSm2Failed},
      {"no certificate left", two_certs, 10, 1, kMsgSignCertificate},
      {"enough for the nested level", untrusted, 3, 10, ""},
  };
  for (const SpentCase& c : cases) {
    // The first argument bounds key operations and the second parsed certificates.
    cert::VerifyBudget budget(c.operations, c.certificates);
    Status s = Verify(c.sd, kWhole, {}, &budget);
    EXPECT_EQ(s.ok() ? "" : s.message(), c.message) << c.why;
  }
}

// Each nested untrusted signature verifies its signature and then fails on trust, so every nested
// level spends an operation. The default budget runs out before the nested bound.
TEST(Pkcs7VerifyTest, WideAndDeepNestingStaysWithinTheBudget) {
  const VerifyPki& pki = TestPki();
  // 300 nested untrusted signatures that each verify: the budget, not their
  // number, ends the walk.
  const Bytes untrusted = Nested(Simple(pki.untrusted_leaf, kWhole));
  cert::VerifyBudget budget;
  Status s = Verify(Carrying(pki.untrusted_leaf, kWhole, kWhole,
                             std::vector<Bytes>(300, untrusted)),
                    kWhole, {}, &budget);
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(budget.spent());
  // Exactly the whole default key-operation allowance was spent.
  EXPECT_EQ(budget.key_operations_used(),
            static_cast<size_t>(cert::VerifyBudget::kKeyOperations));
}

// Without the chain to the trusted store every other step decides as
// before: an untrusted signer is accepted, anything else fails with the
// message of the anchored verification, and nested signatures are tried.
TEST(Pkcs7VerifyTest, UnanchoredVerificationSkipsOnlyTheChainCheck) {
  const VerifyPki& pki = TestPki();
  const Issued& untrusted = pki.untrusted_leaf;
  auto corrupt = [&](const Issued& who) {
    SignerSpec s = Signer(who, kWhole);
    s.corrupt_signature = true;
    return SignedDataOf({MustBuild(s)}, kWhole, {who.der});
  };
  const struct {
    const char* why;
    Bytes sd;
    Bytes digest, chunk;
    std::string message;  // empty: accepted
  } cases[] = {
      {"an untrusted signer", Simple(untrusted, kWhole), kWhole, {}, ""},
      {"a trusted signer", Simple(pki.sm2_leaf, kWhole), kWhole, {}, ""},
      {"an untrusted chunk signer",
       WithChunkSigner(untrusted, kWhole, kChunk),
       {},
       kChunk,
       ""},
      {"an untrusted signature of another file",
       Simple(untrusted, kOther),
       kWhole,
       {},
       kMsgCodeDigest},
      {"a whole-file signature where the chunk digest is in force",
       Simple(untrusted, kWhole),
       {},
       kChunk,
       kMsgCodeDigest},
      {"a chunk signer over another chunk digest",
       WithChunkSigner(untrusted, kWhole, kOther),
       {},
       kChunk,
       kMsgSignatureDifferent},
      {"a broken signature", corrupt(untrusted), kWhole, {}, kMsgRsaFailed},
      {"a broken signature carrying a valid nested one",
       Carrying(untrusted, kOther, kOther, {Nested(Simple(untrusted, kWhole))}),
       kWhole,
       {},
       ""},
  };
  for (const auto& c : cases) {
    Bytes body = signkit::BuildEnvelope(c.sd);
    StatusOr<std::vector<signedEnvelope>> envs = ParseEnvelopes(body);
    ASSERT_TRUE(envs.ok()) << c.why;
    Status s = Pkcs7SignVerifyUnanchored((*envs)[0].content, c.digest, c.chunk);
    EXPECT_EQ(s.ok() ? "" : s.message(), c.message) << c.why;
    // Every refusal of the unanchored verification must equal the anchored verification's Status
    // for the same input.
    if (c.message.empty()) continue;
    // A refusal is the anchored verification's own.
    EXPECT_EQ(Verify(c.sd, c.digest, c.chunk), s) << c.why;
  }
  // The budget still binds.
  cert::VerifyBudget none(0, 10);
  // An untrusted but valid signature is refused once the budget allows no key operation, because
  // its RSA signature can no longer be checked.
  Bytes body = signkit::BuildEnvelope(Simple(untrusted, kWhole));
  StatusOr<std::vector<signedEnvelope>> envs = ParseEnvelopes(body);
  ASSERT_TRUE(envs.ok());
  EXPECT_EQ(Pkcs7SignVerifyUnanchored((*envs)[0].content, kWhole, {}, &none),
            Error(kMsgRsaFailed));
}

// Every prefix of a good chunk-signer body, and every body with one octet changed, must either
// fail to parse or end in one of the known messages. Prefixes may never be accepted.
TEST(Pkcs7VerifyTest, DamagedFilesEndInAMessageAndTruncationsAreRefused) {
  const std::set<std::string> messages = {
      kMsgSignInfo,           kMsgSignCertificate,
      kMsgContentInfo,        kMsgSignDescription,
      kMsgCodeDigest,         kMsgNotTrusted,
      kMsgTooManyNested,      kMsgAttrValue,
      kMsgSignatureDifferent, kMsgUnsupportedAlgorithm,
      kMsgRsaFailed,          kMsgSm2Failed};
  const Issued& who = TestPki().sm2_leaf;
  const Bytes good =
      signkit::BuildEnvelope(WithChunkSigner(who, kWhole, kChunk));
  auto check = [&](const Bytes& body, bool may_accept, size_t where) {
    StatusOr<std::vector<signedEnvelope>> envs = ParseEnvelopes(body);
    // A body that ParseEnvelopes refuses is not passed to the verifier; only bodies it accepts are
    // held to the message list.
    if (!envs.ok()) return;
    Status s = pkcs7SignatureVerifyWithSignData((*envs)[0].content, {}, kChunk,
                                                TestPki().roots);
    if (s.ok()) {
      EXPECT_TRUE(may_accept) << "accepted at " << where;
    } else {
      // The untrusted signer's message goes on with the signer's names.
      const std::string prefix = std::string(kMsgNotTrusted) + ": subject ";
      // The untrusted message goes on with the signer's names, so it is cut back to kMsgNotTrusted
      // before the lookup.
      const std::string m = s.message().rfind(prefix, 0) == 0
                                ? std::string(kMsgNotTrusted)
                                : s.message();
      EXPECT_TRUE(messages.count(m)) << s.message() << " at " << where;
    }
  };
  for (size_t n = 0; n < good.size(); ++n) {
    check(Bytes(good.begin(), good.begin() + n), false, n);
  }
  // A changed octet may hit a part that no check covers (a serial number,
  // an algorithm name), so acceptance is allowed; any other end must be one
  // of the messages.
  for (size_t i = 0; i < good.size(); ++i) {
    Bytes changed = good;
    // Flips four bits of octet i with the mask 0x5A, one changed octet per body.
    changed[i] ^= 0x5A;
    check(changed, true, i);
  }
}

}  // namespace
}  // namespace tolvex::isoverify

#include "isoverify/signature_writer.h"

#include <openssl/sha.h>

#include "base/der.h"
#include "base/pem.h"
#include "isoverify/attributes.h"
#include "isoverify/content.h"
#include "isoverify/oids.h"

namespace tolvex::isoverify {
namespace {

Bytes AlgorithmIdentifier(ByteView oid, bool null_parameters) {
  der::Writer w;
  w.AddOid(oid);
  if (null_parameters) w.AddNull();
  return der::Encode(der::kSequence, w.bytes());
}

Bytes DigestAlgorithm(bool sm2) {
  return sm2 ? AlgorithmIdentifier(kOidSm3, false)
             : AlgorithmIdentifier(kOidSha256, true);
}

StatusOr<Bytes> SignerInfo(SigningKey& key, const SignerCertificates& certs,
                           ByteView digest, ByteView unauthenticated) {
  Bytes ed = marshalElfSignDescription(digest);
  Bytes md(SHA256_DIGEST_LENGTH);
  SHA256(ed.data(), ed.size(), md.data());
  SignedAttributes attrs = BuildSignedAttributes(oidSignContent, md);
  StatusOr<Bytes> signature = key.Sign(attrs.octets);
  if (!signature.ok()) return signature.status();

  // Stored under [0] IMPLICIT: the content octets of the signed SET.
  der::Reader set_reader(attrs.octets);
  der::Element set;
  if (!set_reader.ReadElement(der::kSet, &set)) {
    return Error("internal error: signed attributes");
  }
  const bool sm2 = key.is_sm2();
  der::Writer w;
  w.AddInt64(1);
  w.AddRaw(certs.issuer_and_serial);
  w.AddRaw(DigestAlgorithm(sm2));
  w.AddElement(der::ContextTag(0, true), set.content);
  w.AddRaw(sm2 ? AlgorithmIdentifier(kOidSm2WithSm3, false)
               : AlgorithmIdentifier(kOidRsaEncryption, true));
  w.AddOctetString(*signature);
  if (!unauthenticated.empty()) {
    w.AddElement(der::ContextTag(1, true), unauthenticated);
  }
  return der::Encode(der::kSequence, w.bytes());
}

}  // namespace

StatusOr<std::string> BuildSignatureFile(SigningKey& key,
                                         const SignerCertificates& certs,
                                         ByteView digest,
                                         ByteView chunk_digest) {
  Bytes unauthenticated;
  if (!chunk_digest.empty()) {
    StatusOr<Bytes> chunk = SignerInfo(key, certs, chunk_digest, {});
    if (!chunk.ok()) return chunk.status();
    // The chunk signer attribute holds the SignerInfo itself, no SET around.
    der::Writer attr;
    attr.AddOid(oidChunkSigner);
    attr.AddRaw(*chunk);
    unauthenticated = der::Encode(der::kSequence, attr.bytes());
  }
  StatusOr<Bytes> signer = SignerInfo(key, certs, digest, unauthenticated);
  if (!signer.ok()) return signer.status();

  der::Writer sd;
  sd.AddInt64(1);
  sd.AddElement(der::kSet, DigestAlgorithm(key.is_sm2()));
  sd.AddRaw(setContentInfo(marshalElfSignDescription(digest)).Marshal());
  der::Writer chain;
  for (const Bytes& c : certs.chain) chain.AddRaw(c);
  sd.AddElement(der::ContextTag(0, true), chain.bytes());
  sd.AddElement(der::kSet, *signer);
  Bytes signed_data = der::Encode(der::kSequence, sd.bytes());

  der::Writer envelope;
  envelope.AddOid(oidSignedData);
  envelope.AddElement(der::ContextTag(0, true), signed_data);
  return EncodePem("PKCS7", der::Encode(der::kSequence, envelope.bytes()));
}

}  // namespace tolvex::isoverify

/*
 * Builds a PEM PKCS#7 signature file in two stages. SignParts signs the whole-file digest and,
 * when one is given, a chunk digest. Each is signed as SHA-256 of its marshalled sign description,
 * carried in signed attributes. EncodeSignatureFile then assembles the SignedData from those
 * parts, the certificate chain and an optional time-stamp token. A caller can stamp
 * StampedSignature between the two calls. BuildSignatureFile runs both stages with no token.
 */
#include "isoverify/signature_writer.h"

#include <openssl/sha.h>

#include "base/der.h"
#include "base/pem.h"
#include "isoverify/attributes.h"
#include "isoverify/content.h"
#include "isoverify/oids.h"

namespace tolvex::isoverify {
namespace {

// The SEQUENCE of OID and optional NULL: the SHA-256 and RSA forms here pass a NULL, the SM3 and
// SM2 forms omit it.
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

StatusOr<SignedParts::Signer> SignSigner(SigningKey& key,
                                         const SignerCertificates& certs,
                                         ByteView digest) {
  // The signed message digest is SHA-256 of the marshalled description, even when the key is SM2.
  Bytes ed = marshalElfSignDescription(digest);
  Bytes md(SHA256_DIGEST_LENGTH);
  SHA256(ed.data(), ed.size(), md.data());
  SignedAttributes attrs = BuildSignedAttributes(oidSignContent, md);
  // The key signs the whole encoded SET, tag included, while the SignerInfo stores only its
  // content under the [0] tag.
  StatusOr<Bytes> signature = key.Sign(attrs.octets);
  if (!signature.ok()) return signature.status();

  // Stored under [0] IMPLICIT: the content octets of the signed SET.
  der::Reader set_reader(attrs.octets);
  der::Element set;
  // Fails only if the attribute octets do not open with a SET element.
  if (!set_reader.ReadElement(der::kSet, &set)) {
    return Error("internal error: signed attributes");
  }
  const bool sm2 = key.is_sm2();
  der::Writer w;
  // Version 1, the issuer-and-serial form of signer identifier.
  w.AddInt64(1);
  w.AddRaw(certs.issuer_and_serial);
  w.AddRaw(DigestAlgorithm(sm2));
  w.AddElement(der::ContextTag(0, true), set.content);
  w.AddRaw(sm2 ? AlgorithmIdentifier(kOidSm2WithSm3, false)
               : AlgorithmIdentifier(kOidRsaEncryption, true));
  w.AddOctetString(*signature);
  return SignedParts::Signer{w.bytes(), std::move(*signature)};
}

// The attribute SEQUENCE { type, values SET { value } }.
Bytes TokenAttribute(ByteView token) {
  der::Writer attr;
  attr.AddOid(oidSignatureTimeStampToken);
  attr.AddElement(der::kSet, token);
  return der::Encode(der::kSequence, attr.bytes());
}

// The [1] unauthenticated attributes are written only when non-empty.
Bytes EncodeSigner(const SignedParts::Signer& signer,
                   ByteView unauthenticated) {
  der::Writer w;
  w.AddRaw(signer.fields);
  if (!unauthenticated.empty()) {
    w.AddElement(der::ContextTag(1, true), unauthenticated);
  }
  return der::Encode(der::kSequence, w.bytes());
}

}  // namespace

ByteView SignedParts::StampedSignature() const {
  // With a chunk signer the token stamps its signature, matching where EncodeSignatureFile places
  // the token.
  return chunk ? ByteView(chunk->signature) : ByteView(first.signature);
}

StatusOr<SignedParts> SignParts(SigningKey& key,
                                const SignerCertificates& certs,
                                ByteView digest, ByteView chunk_digest) {
  SignedParts parts;
  parts.digest.assign(digest.begin(), digest.end());
  parts.sm2 = key.is_sm2();
  parts.chain = certs.chain;
  // Any signing failure returns the error and no parts.
  if (!chunk_digest.empty()) {
    StatusOr<SignedParts::Signer> chunk = SignSigner(key, certs, chunk_digest);
    if (!chunk.ok()) return chunk.status();
    parts.chunk = std::move(*chunk);
  }
  StatusOr<SignedParts::Signer> first = SignSigner(key, certs, digest);
  if (!first.ok()) return first.status();
  parts.first = std::move(*first);
  return parts;
}

std::string EncodeSignatureFile(const SignedParts& parts, ByteView token) {
  Bytes unauthenticated;
  if (parts.chunk) {
    // The chunk signer attribute holds the SignerInfo itself, no SET around;
    // a token stamps the chunk signer, so it goes inside that SignerInfo.
    der::Writer attr;
    attr.AddOid(oidChunkSigner);
    attr.AddRaw(EncodeSigner(*parts.chunk,
                             token.empty() ? Bytes() : TokenAttribute(token)));
    unauthenticated = der::Encode(der::kSequence, attr.bytes());
  } else if (!token.empty()) {
    unauthenticated = TokenAttribute(token);
  }
  Bytes signer = EncodeSigner(parts.first, unauthenticated);

  der::Writer sd;
  sd.AddInt64(1);
  // One digest algorithm, matching the key type.
  sd.AddElement(der::kSet, DigestAlgorithm(parts.sm2));
  // The encapsulated content describes the whole-file digest, not the chunk digest.
  sd.AddRaw(setContentInfo(marshalElfSignDescription(parts.digest)).Marshal());
  der::Writer chain;
  for (const Bytes& c : parts.chain) chain.AddRaw(c);
  // Certificates go under [0] in the order of certs.chain.
  sd.AddElement(der::ContextTag(0, true), chain.bytes());
  sd.AddElement(der::kSet, signer);
  Bytes signed_data = der::Encode(der::kSequence, sd.bytes());

  der::Writer envelope;
  envelope.AddOid(oidSignedData);
  envelope.AddElement(der::ContextTag(0, true), signed_data);
  return EncodePem("PKCS7", der::Encode(der::kSequence, envelope.bytes()));
}

StatusOr<std::string> BuildSignatureFile(SigningKey& key,
                                         const SignerCertificates& certs,
                                         ByteView digest,
                                         ByteView chunk_digest) {
  StatusOr<SignedParts> parts = SignParts(key, certs, digest, chunk_digest);
  if (!parts.ok()) return parts.status();
  // Without a token, the first signer's unauthenticated attributes hold at most the chunk signer.
  return EncodeSignatureFile(*parts, {});
}

}  // namespace tolvex::isoverify

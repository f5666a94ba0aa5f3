/*
 * Builds PKCS #7 signature material as DER from the inside out. BuildSignerInfo makes one
 * SignerInfo, BuildSignedData puts signer infos beside content and certificates, BuildEnvelope
 * wraps that in a ContentInfo, and ArmorPem gives the PEM text. The attribute helpers return
 * complete attribute encodings, which callers put back into SignerSpec lists or nest inside
 * another signature. BuildSignFile instead goes through the isoverify writer.
 */
#include "signkit/signfile_builder.h"

#include <algorithm>
#include <memory>

#include "base/der.h"
#include "base/ossl.h"
#include "base/pem.h"
#include "isoverify/attributes.h"
#include "isoverify/content.h"
#include "isoverify/oids.h"
#include "isoverify/signature_writer.h"
#include "isoverify/signer_chain.h"
#include "isoverify/signing_key.h"
#include "sha256/sha256.h"

namespace tolvex::signkit {
namespace {

// Authenticode's nested signature attribute: a customary type for a
// signature carried inside another.
const Bytes& NestedSignatureOid() {
  static const Bytes oid = der::OidFromText("1.3.6.1.4.1.311.2.4.1");
  return oid;
}

// Chooses the algorithms below: SM2 keys get SM3 and SM2-with-SM3, and every other key gets
// SHA-256 and rsaEncryption.
bool IsSm2(EVP_PKEY* key) { return EVP_PKEY_is_a(key, "SM2") == 1; }

// Gives SEQUENCE {oid, NULL} when null_parameters is set, else SEQUENCE {oid} with no parameters;
// callers pass true for non-SM2 keys.
Bytes AlgorithmIdentifier(ByteView oid, bool null_parameters) {
  der::Writer w;
  w.AddOid(oid);
  if (null_parameters) w.AddNull();
  return der::Encode(der::kSequence, w.bytes());
}

StatusOr<Bytes> Sha256Of(ByteView data) { return sha256::Sha256(data); }

// The DER rule for SET OF: members in ascending order of their encodings.
Bytes SortedSet(std::vector<Bytes> members) {
  // std::sort orders the encodings byte by byte, so an encoding that is a prefix of another comes
  // first.
  std::sort(members.begin(), members.end());
  der::Writer w;
  for (const Bytes& m : members) w.AddRaw(m);
  return der::Encode(der::kSet, w.bytes());
}

}  // namespace

StatusOr<Bytes> SignOctets(EVP_PKEY* key, ByteView signed_octets) {
  if (key == nullptr) return Error("no signing key");
  return isoverify::SignWithPkey(key, signed_octets);
}

StatusOr<Bytes> BuildSignerInfo(const SignerSpec& spec) {
  if (spec.key == nullptr) return Error("no signing key");
  StatusOr<Bytes> issuer_and_serial =
      isoverify::IssuerAndSerial(spec.certificate);
  if (!issuer_and_serial.ok()) return issuer_and_serial.status();

  Bytes md;
  // Without an override, messageDigest is SHA-256 of the encoded elfSignDescription of
  // spec.digest; an override lets a test store a value that does not match.
  if (spec.message_digest) {
    md = *spec.message_digest;
  } else {
    StatusOr<Bytes> h =
        Sha256Of(isoverify::marshalElfSignDescription(spec.digest));
    if (!h.ok()) return h.status();
    md = std::move(*h);
  }
  isoverify::SignedAttributes signed_attrs =
      isoverify::BuildSignedAttributes(isoverify::oidSignContent, md);

  // The stored [0] set: leading extras, the two signed attributes in DER
  // order, trailing extras.
  der::Writer stored;
  // stored keeps the given order for the [0] element, while all gathers the same encodings for the
  // sorted copy that is signed when sign_extra_attributes is set.
  std::vector<Bytes> all;
  for (const Bytes& a : spec.leading_attributes) {
    stored.AddRaw(a);
    all.push_back(a);
  }
  for (const isoverify::attribute& a : signed_attrs.list.list) {
    Bytes encoding = RawAttribute(a.Type, a.Value.full);
    stored.AddRaw(encoding);
    all.push_back(std::move(encoding));
  }
  for (const Bytes& a : spec.trailing_attributes) {
    stored.AddRaw(a);
    all.push_back(a);
  }

  Bytes signature;
  if (spec.encrypted_digest) {
    signature = *spec.encrypted_digest;
  } else {
    // By default only the two built attributes are signed. For example, one leading attribute
    // gives a [0] with three members over a signature that covers two.
    Bytes to_sign =
        spec.sign_extra_attributes ? SortedSet(all) : signed_attrs.octets;
    StatusOr<Bytes> s = SignOctets(spec.key, to_sign);
    if (!s.ok()) return s.status();
    signature = std::move(*s);
    // Flipping the low bit of the last octet keeps the length and the DER shape but breaks the
    // signature; an empty signature is left as it is.
    if (spec.corrupt_signature && !signature.empty()) signature.back() ^= 0x01;
  }

  bool sm2 = IsSm2(spec.key);
  der::Writer w;
  if (!spec.omit_version) w.AddInt64(1);
  w.AddRaw(*issuer_and_serial);
  // An overridden digest OID still takes its NULL parameters from the key type: absent for SM2,
  // present otherwise.
  w.AddRaw(AlgorithmIdentifier(
      spec.digest_algorithm ? ByteView(*spec.digest_algorithm)
                            : ByteView(sm2 ? ByteView(isoverify::kOidSm3)
                                           : ByteView(isoverify::kOidSha256)),
      !sm2));
  if (!spec.omit_authenticated_attributes) {
    w.AddElement(der::ContextTag(0, true), stored.bytes());
  }
  w.AddRaw(AlgorithmIdentifier(sm2 ? ByteView(isoverify::kOidSm2WithSm3)
                                   : ByteView(isoverify::kOidRsaEncryption),
                               !sm2));
  w.AddOctetString(signature);
  // Copied so that the time-stamp attribute can be appended after the caller's attributes without
  // changing spec.
  std::vector<Bytes> unauthenticated = spec.unauthenticated_attributes;
  if (spec.time_stamp) {
    // The callback gets the signature value that is stored, including any override or corruption.
    StatusOr<Bytes> token = spec.time_stamp(signature);
    if (!token.ok()) return token.status();
    unauthenticated.push_back(TimeStampTokenAttribute(*token));
  }
  if (!unauthenticated.empty()) {
    der::Writer unauth;
    for (const Bytes& a : unauthenticated) unauth.AddRaw(a);
    w.AddElement(der::ContextTag(1, true), unauth.bytes());
  }
  return der::Encode(der::kSequence, w.bytes());
}

Bytes BuildSignedData(const SignedDataSpec& spec) {
  der::Writer w;
  w.AddInt64(spec.version);
  // digestAlgorithms always lists SHA-256 with NULL parameters, whatever keys the signers use.
  w.AddElement(der::kSet, AlgorithmIdentifier(isoverify::kOidSha256, true));
  if (spec.content_info) {
    w.AddRaw(*spec.content_info);
  } else {
    w.AddRaw(isoverify::setContentInfo(
                 isoverify::marshalElfSignDescription(spec.content_digest))
                 .Marshal());
  }
  // A certificate list that is present but empty still writes an empty [0].
  if (spec.certificates) {
    der::Writer certs;
    for (const Bytes& c : *spec.certificates) certs.AddRaw(c);
    w.AddElement(der::ContextTag(0, true), certs.bytes());
  }
  der::Writer signers;
  // Signer infos keep the given order and are not sorted, so a test decides which signer comes
  // first.
  for (const Bytes& s : spec.signer_infos) signers.AddRaw(s);
  w.AddElement(der::kSet, signers.bytes());
  return der::Encode(der::kSequence, w.bytes());
}

Bytes BuildEnvelope(ByteView signed_data, ByteView content_type) {
  der::Writer w;
  // An empty content_type means signedData; an empty signed_data leaves out [0], which gives a
  // bare content type.
  w.AddOid(content_type.empty() ? ByteView(isoverify::oidSignedData)
                                : content_type);
  if (!signed_data.empty()) w.AddElement(der::ContextTag(0, true), signed_data);
  return der::Encode(der::kSequence, w.bytes());
}

Bytes ChunkSignerAttribute(ByteView signer_info) {
  return RawAttribute(isoverify::oidChunkSigner, signer_info);
}

Bytes SetAttribute(ByteView value, ByteView type) {
  // The SET wrapper is added here; RawAttribute adds only the type and the outer SEQUENCE.
  return RawAttribute(type.empty() ? ByteView(NestedSignatureOid()) : type,
                      der::Encode(der::kSet, value));
}

Bytes RawAttribute(ByteView type, ByteView value) {
  der::Writer w;
  w.AddOid(type);
  w.AddRaw(value);
  return der::Encode(der::kSequence, w.bytes());
}

std::string ArmorPem(ByteView body) { return EncodePem("PKCS7", body); }

StatusOr<std::string> BuildSignFile(EVP_PKEY* key,
                                    const std::vector<Bytes>& chain,
                                    ByteView digest, ByteView chunk_digest) {
  if (key == nullptr) return Error("no signing key");
  StatusOr<isoverify::SignerCertificates> certs =
      isoverify::SignerCertificatesOf(chain);
  if (!certs.ok()) return certs.status();
  // A valid file is what the signing server makes, with the same writer.
  EVP_PKEY_up_ref(key);
  std::unique_ptr<isoverify::SigningKey> signer =
      isoverify::KeyInMemory(UniquePtr<EVP_PKEY>(key), "the test key");
  return isoverify::BuildSignatureFile(*signer, *certs, digest, chunk_digest);
}

SignerSpec SignerOf(const testkit::Issued& who, ByteView digest) {
  // key is borrowed from who, so the spec must not outlive who.key; certificate and digest are
  // copied.
  return SignerSpec{.key = who.key.get(),
                    .certificate = who.der,
                    .digest = Bytes(digest.begin(), digest.end())};
}

StatusOr<Bytes> SignerInfoOf(const testkit::Issued& who, ByteView digest,
                             std::vector<Bytes> unauthenticated) {
  SignerSpec spec = SignerOf(who, digest);
  spec.unauthenticated_attributes = std::move(unauthenticated);
  return BuildSignerInfo(spec);
}

Bytes SignedDataOf(ByteView content_digest, std::vector<Bytes> certs,
                   std::vector<Bytes> signer_infos) {
  return BuildSignedData(SignedDataSpec{
      .content_digest = Bytes(content_digest.begin(), content_digest.end()),
      .certificates = std::move(certs),
      .signer_infos = std::move(signer_infos)});
}

Bytes TimeStampTokenAttribute(ByteView token) {
  return SetAttribute(token, isoverify::oidSignatureTimeStampToken);
}

Bytes NestedSignatureAttribute(ByteView signed_data) {
  // The nested signature becomes a signedData ContentInfo inside a SET, under the default
  // nested-signature type.
  return SetAttribute(BuildEnvelope(signed_data));
}

}  // namespace tolvex::signkit

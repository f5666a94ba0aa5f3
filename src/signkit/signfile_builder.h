#ifndef TOLVEX_SIGNKIT_SIGNFILE_BUILDER_H_
#define TOLVEX_SIGNKIT_SIGNFILE_BUILDER_H_

#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/status.h"
#include "testkit/test_pki.h"

// Signature files for tests and for the local signing service: PKCS #7
// SignedData envelopes in PEM armour, the way the signing service makes them,
// with knobs for the malformed variants that tests need.
namespace tolvex::signkit {

// A signature file for a file with whole-file digest digest: one envelope
// whose signer (key, the first certificate of chain) signs digest, with a
// chunk signer over chunk_digest when that is not empty; every certificate
// of chain (DER, signer first) is carried. PEM with the label "PKCS7": the
// file the signing server makes (isoverify::BuildSignatureFile). key is
// borrowed. Fails when a certificate does not decode or OpenSSL cannot sign.
StatusOr<std::string> BuildSignFile(EVP_PKEY* key,
                                    const std::vector<Bytes>& chain,
                                    ByteView digest, ByteView chunk_digest);

// One SignerInfo. Every member but key and certificate has a default that
// gives a valid signer over digest.
struct SignerSpec {
  EVP_PKEY* key = nullptr;  // borrowed; RSA or SM2
  Bytes certificate;        // DER; issuer and serial number are taken from it
  Bytes digest;             // the whole-file or chunk digest that is signed

  // The messageDigest value, instead of SHA-256 of the elfSignDescription of
  // digest.
  std::optional<Bytes> message_digest;
  // Complete encodings of further authenticated attributes, stored before
  // (leading) or after (trailing) the two signed ones, in the given order.
  // The signature covers them only when sign_extra_attributes is true.
  std::vector<Bytes> leading_attributes;
  std::vector<Bytes> trailing_attributes;
  bool sign_extra_attributes = false;
  // No [0] authenticated attributes at all.
  bool omit_authenticated_attributes = false;
  // The signature value instead of the computed one; or the computed one with
  // its last octet changed.
  std::optional<Bytes> encrypted_digest;
  bool corrupt_signature = false;
  // The DigestAlgorithm OID (content octets) instead of the key's own.
  std::optional<Bytes> digest_algorithm;
  // No Version INTEGER (the SEQUENCE starts with IssuerAndSerialNumber).
  bool omit_version = false;
  // Complete encodings of the unauthenticated attributes, in order; none: no
  // [1] element.
  std::vector<Bytes> unauthenticated_attributes;
  // When set, called with the signature value: its answer (a DER
  // TimeStampToken) is stored as an oidSignatureTimeStampToken attribute
  // after unauthenticated_attributes; its error fails the build.
  std::function<StatusOr<Bytes>(ByteView signature_value)> time_stamp;
};

// The complete encoding of the SignerInfo of spec. Fails when the
// certificate does not decode or OpenSSL cannot sign.
StatusOr<Bytes> BuildSignerInfo(const SignerSpec& spec);

// The signature value over signed octets: RSASSA-PKCS1-v1_5 with SHA-256 for
// an RSA key, r || s (32 octets each) over SM3 of the octets for an SM2 key
// (isoverify::SignWithPkey, as the signing server's keys in files sign).
StatusOr<Bytes> SignOctets(EVP_PKEY* key, ByteView signed_octets);

// The SignedData around signer infos.
struct SignedDataSpec {
  int64_t version = 1;
  // The CodeDigest of the signed content.
  Bytes content_digest;
  // The complete encoding of the ContentInfo member instead of
  // {oidSignContent, [0] elfSignDescription {1, content_digest}}.
  std::optional<Bytes> content_info;
  // DER certificates; nullopt: no [0] element at all.
  std::optional<std::vector<Bytes>> certificates;
  // Complete SignerInfo encodings.
  std::vector<Bytes> signer_infos;
};

// The complete encoding of the SignedData SEQUENCE of spec.
Bytes BuildSignedData(const SignedDataSpec& spec);

// A ContentInfo envelope {content_type, [0] EXPLICIT signed_data}; without
// [0] when signed_data is empty. content_type defaults to signedData.
Bytes BuildEnvelope(ByteView signed_data, ByteView content_type = {});

// The chunk signer attribute {oidChunkSigner, signer_info} (no SET around).
Bytes ChunkSignerAttribute(ByteView signer_info);
// An attribute {type, SET {value}}; type defaults to an arbitrary private
// OID that carries a nested signature.
Bytes SetAttribute(ByteView value, ByteView type = {});
// An attribute {type, value} with value as it is.
Bytes RawAttribute(ByteView type, ByteView value);

// The shapes most tests, benchmarks and fuzz seeds build:
// who's SignerSpec over digest (key and certificate taken from who, the
// rest as SignerSpec has it),
SignerSpec SignerOf(const testkit::Issued& who, ByteView digest);
// the SignerInfo of that spec with these unauthenticated attributes,
StatusOr<Bytes> SignerInfoOf(const testkit::Issued& who, ByteView digest,
                             std::vector<Bytes> unauthenticated = {});
// a SignedData whose content names content_digest, carrying the DER
// certificates certs and the signer infos given,
Bytes SignedDataOf(ByteView content_digest, std::vector<Bytes> certs,
                   std::vector<Bytes> signer_infos);
// and the attribute that carries signed_data as a nested signature.
// The time-stamp token attribute {oidSignatureTimeStampToken, SET {token}}.
Bytes TimeStampTokenAttribute(ByteView token);
Bytes NestedSignatureAttribute(ByteView signed_data);

// body as PEM with the label "PKCS7" and 64-column base64 lines.
std::string ArmorPem(ByteView body);

}  // namespace tolvex::signkit

#endif  // TOLVEX_SIGNKIT_SIGNFILE_BUILDER_H_

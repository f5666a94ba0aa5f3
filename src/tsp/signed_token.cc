/*
 * Builds an RFC 3161 TimeStampToken by hand as DER: a CMS SignedData that wraps a given TSTInfo.
 * Its signed attributes are the content type, the message digest and a SigningCertificateV2 that
 * binds the signer certificate. The private key is never given to OpenSSL. SignTstInfo encodes the
 * attribute SET, passes those octets to the caller's sign function, and checks the returned
 * signature against the certificate's public key. It then nests the signer info, the content, the
 * optional certificates and the SignedData into the ContentInfo, each layer built with der::Writer
 * from the inside out.
 */
#include "tsp/signed_token.h"

#include <openssl/evp.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/der.h"
#include "base/ossl.h"
#include "tsp/request.h"

namespace tolvex::tsp {
namespace {

// Dotted object identifiers that der::OidFromText turns into DER when each structure is written.
constexpr std::string_view kSignedData = "1.2.840.113549.1.7.2";
constexpr std::string_view kTstInfo = "1.2.840.113549.1.9.16.1.4";
constexpr std::string_view kContentType = "1.2.840.113549.1.9.3";
constexpr std::string_view kMessageDigest = "1.2.840.113549.1.9.4";
constexpr std::string_view kSigningCertificateV2 = "1.2.840.113549.1.9.16.2.47";
constexpr std::string_view kSha256 = "2.16.840.1.101.3.4.2.1";
constexpr std::string_view kRsaEncryption = "1.2.840.113549.1.1.1";
constexpr std::string_view kEcdsaWithSha256 = "1.2.840.10045.4.3.2";

// The DER of an OpenSSL object, or empty.
template <typename T>
Bytes ToDer(const T* object, int (*i2d)(const T*, unsigned char**)) {
  // A null object gives size 0 and so an empty result. The second call writes through p, and a
  // written length that differs from the measured one also yields empty.
  int size = object != nullptr ? i2d(object, nullptr) : 0;
  if (size <= 0) return {};
  Bytes der(static_cast<size_t>(size));
  unsigned char* p = der.data();
  if (i2d(object, &p) != size) return {};
  return der;
}

// An AlgorithmIdentifier. Here SHA-256 and rsaEncryption get explicit NULL parameters, and
// ecdsa-with-SHA256 gets none.
Bytes Algorithm(std::string_view oid, bool null_parameters) {
  der::Writer w;
  w.AddOid(der::OidFromText(oid));
  if (null_parameters) w.AddNull();
  return der::Encode(der::kSequence, w.bytes());
}

// value must already be one complete DER element, because it is placed inside the SET unchanged as
// the attribute's single value.
Bytes Attribute(std::string_view oid, ByteView value) {
  der::Writer w;
  w.AddOid(der::OidFromText(oid));
  w.AddElement(der::kSet, value);
  return der::Encode(der::kSequence, w.bytes());
}

// IssuerAndSerialNumber of cert, and its parts.
struct SignerId {
  Bytes issuer;  // Name
  Bytes serial;  // INTEGER
};

SignerId IdOf(X509* cert) {
  return SignerId{ToDer(X509_get_issuer_name(cert), i2d_X509_NAME),
                  ToDer(X509_get0_serialNumber(cert), i2d_ASN1_INTEGER)};
}

// SigningCertificateV2 with one ESSCertIDv2: the hash algorithm left at its
// default, SHA-256, the certificate's hash, and its issuer (a directoryName)
// and serial.
Bytes SigningCertificateV2(ByteView cert_der, const SignerId& id) {
  // The issuer Name goes under the constructed [4] tag of GeneralName. The serial is already a
  // full INTEGER element, so it is appended raw.
  der::Writer general_names;
  general_names.AddElement(der::ContextTag(4, true), id.issuer);
  der::Writer issuer_serial;
  issuer_serial.AddElement(der::kSequence, general_names.bytes());
  issuer_serial.AddRaw(id.serial);
  der::Writer cert_id;
  cert_id.AddOctetString(StampImprint(cert_der));
  cert_id.AddElement(der::kSequence, issuer_serial.bytes());
  der::Writer certs;
  certs.AddElement(der::kSequence, cert_id.bytes());
  // The inner SEQUENCE is the list of ESSCertIDv2 entries and the outer one is
  // SigningCertificateV2 itself; the optional policies field is left out.
  return der::Encode(der::kSequence,
                     der::Encode(der::kSequence, certs.bytes()));
}

// EVP_DigestVerify hashes data with SHA-256 itself, so data is the encoded attribute SET and not
// its digest. Any failure, including a failed allocation, yields false.
bool Verifies(EVP_PKEY* key, ByteView data, ByteView signature) {
  UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  return ctx &&
         EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) ==
             1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          data.data(), data.size()) == 1;
}

}  // namespace

StatusOr<Bytes> SignTstInfo(ByteView tst_info, X509* signer,
                            const STACK_OF(X509) * chain, bool with_certs,
                            const TokenSignFunction& sign) {
  // The key type of the certificate chooses the signature algorithm identifier. A missing key, or
  // one of another type, is refused before anything is encoded or signed.
  EVP_PKEY* public_key = X509_get0_pubkey(signer);
  std::string_view signature_algorithm;
  if (public_key != nullptr && EVP_PKEY_is_a(public_key, "RSA")) {
    signature_algorithm = kRsaEncryption;
  } else if (public_key != nullptr && EVP_PKEY_is_a(public_key, "EC")) {
    signature_algorithm = kEcdsaWithSha256;
  } else {
    return Error(
        "time-stamp authority: the certificate's key is neither RSA nor EC");
  }
  const Bytes signer_der = ToDer<X509>(signer, i2d_X509);
  const SignerId id = IdOf(signer);
  if (signer_der.empty() || id.issuer.empty() || id.serial.empty()) {
    return Error("time-stamp authority: cannot encode the certificate");
  }

  // The signed attributes in DER order (a SET OF sorts by encoding): what
  // is signed is their SET, what the signer info carries the same content
  // under [0].
  std::vector<Bytes> attributes = {
      Attribute(kContentType,
                der::Encode(der::kOid, der::OidFromText(kTstInfo))),
      Attribute(kMessageDigest,
                der::Encode(der::kOctetString, StampImprint(tst_info))),
      Attribute(kSigningCertificateV2, SigningCertificateV2(signer_der, id)),
  };
  // std::sort compares Bytes lexicographically, with a shorter prefix sorting first, which matches
  // DER's ascending octet-string order for SET OF elements.
  std::sort(attributes.begin(), attributes.end());
  der::Writer attribute_run;
  for (const Bytes& a : attributes) attribute_run.AddRaw(a);
  const Bytes signed_octets = der::Encode(der::kSet, attribute_run.bytes());
  StatusOr<Bytes> signature = sign(signed_octets);
  if (!signature.ok()) return signature.status();
  // Verifying the new signature with the certificate's key catches a sign function that uses some
  // other key, before a token that could never verify is returned.
  if (!Verifies(public_key, signed_octets, *signature)) {
    return Error(
        "time-stamp authority: the key's signature does not verify with the "
        "certificate");
  }

  der::Writer issuer_and_serial;
  issuer_and_serial.AddRaw(id.issuer);
  issuer_and_serial.AddRaw(id.serial);
  der::Writer signer_info;
  // SignerInfo version 1 goes with identifying the signer by issuer and serial number.
  signer_info.AddInt64(1);
  signer_info.AddElement(der::kSequence, issuer_and_serial.bytes());
  signer_info.AddRaw(Algorithm(kSha256, true));
  signer_info.AddElement(der::ContextTag(0, true), attribute_run.bytes());
  // rsaEncryption gets NULL parameters and ecdsa-with-SHA256 gets none, following the rule in
  // Algorithm.
  signer_info.AddRaw(
      Algorithm(signature_algorithm, signature_algorithm == kRsaEncryption));
  signer_info.AddOctetString(*signature);

  der::Writer content;
  // The encapsulated content is the TSTInfo type plus the TSTInfo octets in an OCTET STRING under
  // [0]. The SHA-256 of those same octets is the message-digest attribute signed above.
  content.AddOid(der::OidFromText(kTstInfo));
  content.AddElement(der::ContextTag(0, true),
                     der::Encode(der::kOctetString, tst_info));

  der::Writer signed_data;
  // SignedData version 3, which CMS uses when the encapsulated content type is not id-data.
  signed_data.AddInt64(3);
  signed_data.AddElement(der::kSet, Algorithm(kSha256, true));
  signed_data.AddElement(der::kSequence, content.bytes());
  // With with_certs, the certificates field holds the signer first and then the chain in stack
  // order, unsorted. If any chain certificate cannot be encoded, the whole token fails.
  if (with_certs) {
    der::Writer certs;
    certs.AddRaw(signer_der);
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
      Bytes der = ToDer<X509>(sk_X509_value(chain, i), i2d_X509);
      if (der.empty()) {
        return Error("time-stamp authority: cannot encode the certificate");
      }
      certs.AddRaw(der);
    }
    signed_data.AddElement(der::ContextTag(0, true), certs.bytes());
  }
  signed_data.AddElement(der::kSet,
                         der::Encode(der::kSequence, signer_info.bytes()));

  der::Writer content_info;
  // The outermost ContentInfo holds the SignedData type and the SignedData SEQUENCE under explicit
  // [0].
  content_info.AddOid(der::OidFromText(kSignedData));
  content_info.AddElement(der::ContextTag(0, true),
                          der::Encode(der::kSequence, signed_data.bytes()));
  return der::Encode(der::kSequence, content_info.bytes());
}

}  // namespace tolvex::tsp

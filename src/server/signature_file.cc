/*
 * Builds a DER PKCS #7 SignedData signature file by hand, and loads the signer's certificate side
 * from PEM. LoadChain re-encodes each PEM certificate to DER and passes the list to
 * SignerCertificatesOf, which takes the first certificate's IssuerAndSerialNumber through
 * IssuerAndSerial. BuildSignatureFile calls SignerInfo for the whole-file digest. When a chunk
 * digest is given, it first calls SignerInfo for a nested chunk signer, which rides in the outer
 * signer's unauthenticated attributes. The key's is_sm2() selects SM3 and SM2 or SHA-256 and RSA
 * identifiers, and the result is wrapped in a ContentInfo and PEM-encoded as "PKCS7".
 */
#include "server/signature_file.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include "base/der.h"
#include "base/file.h"
#include "base/pem.h"
#include "isoverify/attributes.h"
#include "isoverify/content.h"
#include "isoverify/oids.h"

namespace tolvex::server {
namespace {

// sha256, sm3, rsaEncryption and SM2 signing with SM3.
constexpr uint8_t kSha256Oid[] = {0x60, 0x86, 0x48, 0x01, 0x65,
                                  0x03, 0x04, 0x02, 0x01};
constexpr uint8_t kSm3Oid[] = {0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x83, 0x11};
constexpr uint8_t kRsaEncryptionOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7,
                                         0x0D, 0x01, 0x01, 0x01};
constexpr uint8_t kSm2SignOid[] = {0x2A, 0x81, 0x1C, 0xCF, 0x55,
                                   0x01, 0x82, 0x2D, 0x01};

// A SEQUENCE of the OID, followed by an explicit NULL when null_parameters is set; otherwise the
// parameters are left out.
Bytes AlgorithmIdentifier(ByteView oid, bool null_parameters) {
  der::Writer w;
  w.AddOid(oid);
  if (null_parameters) w.AddNull();
  return der::Encode(der::kSequence, w.bytes());
}

// The same identifier appears in each SignerInfo and in SignedData's digestAlgorithms set, so the
// two always agree.
Bytes DigestAlgorithm(bool sm2) {
  return sm2 ? AlgorithmIdentifier(kSm3Oid, false)
             : AlgorithmIdentifier(kSha256Oid, true);
}

StatusOr<Bytes> SignerInfo(SigningKey& key, const SignerCertificates& certs,
                           ByteView digest, ByteView unauthenticated) {
  // The signed attributes carry SHA-256 of the encoded sign description, not digest itself, and
  // this holds for SM2 keys too.
  Bytes ed = isoverify::marshalElfSignDescription(digest);
  Bytes md(SHA256_DIGEST_LENGTH);
  SHA256(ed.data(), ed.size(), md.data());
  isoverify::SignedAttributes attrs =
      isoverify::BuildSignedAttributes(isoverify::oidSignContent, md);
  // The key signs the full DER of the attributes with their SET tag, while the SignerInfo below
  // stores only their content under [0].
  StatusOr<Bytes> signature = key.Sign(attrs.octets);
  if (!signature.ok()) return signature.status();

  // Stored under [0] IMPLICIT: the content octets of the signed SET.
  der::Reader set_reader(attrs.octets);
  der::Element set;
  if (!set_reader.ReadElement(der::kSet, &set)) {
    return Error("internal error: signed attributes");
  }
  const bool sm2 = key.is_sm2();
  // Fields in PKCS #7 order: version 1, issuerAndSerialNumber, digestAlgorithm, [0] attributes,
  // signature algorithm, signature, then optional [1]; any reordering breaks parsing.
  der::Writer w;
  w.AddInt64(1);
  w.AddRaw(certs.issuer_and_serial);
  w.AddRaw(DigestAlgorithm(sm2));
  w.AddElement(der::ContextTag(0, true), set.content);
  w.AddRaw(sm2 ? AlgorithmIdentifier(kSm2SignOid, false)
               : AlgorithmIdentifier(kRsaEncryptionOid, true));
  w.AddOctetString(*signature);
  if (!unauthenticated.empty()) {
    // unauthenticated is the content of an IMPLICIT SET OF Attribute, that is, concatenated
    // Attribute SEQUENCEs.
    w.AddElement(der::ContextTag(1, true), unauthenticated);
  }
  return der::Encode(der::kSequence, w.bytes());
}

}  // namespace

// Walks Certificate, then TBSCertificate, skipping the optional [0] version, and reads serial,
// algorithm and issuer in that fixed order. The output puts the issuer first, in
// IssuerAndSerialNumber order, with both copied as full elements.
StatusOr<Bytes> IssuerAndSerial(ByteView certificate) {
  der::Reader in(certificate);
  der::Reader cert;
  der::Reader tbs;
  der::Element version, serial, algorithm, issuer;
  bool present = false;
  if (!in.ReadContents(der::kSequence, &cert) ||
      !cert.ReadContents(der::kSequence, &tbs) ||
      !tbs.ReadOptional(der::ContextTag(0, true), &version, &present) ||
      !tbs.ReadElement(der::kInteger, &serial) ||
      !tbs.ReadElement(der::kSequence, &algorithm) ||
      !tbs.ReadElement(der::kSequence, &issuer)) {
    return Error("malformed certificate");
  }
  der::Writer w;
  w.AddRaw(issuer.full);
  w.AddRaw(serial.full);
  return der::Encode(der::kSequence, w.bytes());
}

StatusOr<SignerCertificates> SignerCertificatesOf(std::vector<Bytes> chain) {
  // The first certificate is taken as the signer's, so an empty chain has no signer.
  if (chain.empty()) return Error("no signer certificate");
  StatusOr<Bytes> issuer_and_serial = IssuerAndSerial(chain.front());
  if (!issuer_and_serial.ok()) return issuer_and_serial.status();
  return SignerCertificates{std::move(chain), std::move(*issuer_and_serial)};
}

StatusOr<SignerCertificates> LoadChain(const std::string& path) {
  // The cap of 1 << 20 = 1048576 bytes also keeps the size within the int that BIO_new_mem_buf
  // takes.
  StatusOr<Bytes> text = ReadFileBounded(
      path, 1 << 20, {.too_large = path + ": larger than 1 MiB"});
  if (!text.ok()) return text.status();
  UniquePtr<BIO> bio(
      BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  std::vector<Bytes> chain;
  // Certificates are kept in file order, so the signer's certificate must come first.
  while (true) {
    UniquePtr<X509> cert(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the DER buffer; it is copied into chain and then
    // freed.
    int len = i2d_X509(cert.get(), &der);
    if (len <= 0) return Error(path + ": a certificate does not encode");
    chain.emplace_back(der, der + len);
    OPENSSL_free(der);
  }
  ERR_clear_error();  // the end of the text reads as an error
  if (chain.empty()) return Error(path + ": no PEM certificate");
  StatusOr<SignerCertificates> certs = SignerCertificatesOf(std::move(chain));
  if (!certs.ok()) return Error(path + ": " + certs.status().message());
  return certs;
}

StatusOr<UniquePtr<EVP_PKEY>> SignerPublicKey(const SignerCertificates& certs) {
  // Relies on a non-empty chain, which SignerCertificatesOf guarantees.
  const unsigned char* p = certs.chain.front().data();
  UniquePtr<X509> cert(
      d2i_X509(nullptr, &p, static_cast<long>(certs.chain.front().size())));
  EVP_PKEY* key = cert ? X509_get_pubkey(cert.get()) : nullptr;
  ERR_clear_error();
  if (key == nullptr) return Error("the signer certificate has no usable key");
  return UniquePtr<EVP_PKEY>(key);
}

StatusOr<std::string> BuildSignatureFile(SigningKey& key,
                                         const SignerCertificates& certs,
                                         ByteView digest,
                                         ByteView chunk_digest) {
  // Stays empty without a chunk digest, so SignerInfo omits the [1] field.
  Bytes unauthenticated;
  if (!chunk_digest.empty()) {
    // Built first because its encoding becomes part of the outer SignerInfo. With a chunk digest,
    // the key signs twice.
    StatusOr<Bytes> chunk = SignerInfo(key, certs, chunk_digest, {});
    if (!chunk.ok()) return chunk.status();
    // The chunk signer attribute holds the SignerInfo itself, no SET around.
    der::Writer attr;
    attr.AddOid(isoverify::oidChunkSigner);
    attr.AddRaw(*chunk);
    unauthenticated = der::Encode(der::kSequence, attr.bytes());
  }
  StatusOr<Bytes> signer = SignerInfo(key, certs, digest, unauthenticated);
  if (!signer.ok()) return signer.status();

  // SignedData in order: version 1, the digest algorithm set, contentInfo over digest's sign
  // description, [0] with every chain certificate's DER, and the one SignerInfo; no CRLs.
  der::Writer sd;
  sd.AddInt64(1);
  sd.AddElement(der::kSet, DigestAlgorithm(key.is_sm2()));
  sd.AddRaw(
      isoverify::setContentInfo(isoverify::marshalElfSignDescription(digest))
          .Marshal());
  der::Writer chain;
  for (const Bytes& c : certs.chain) chain.AddRaw(c);
  sd.AddElement(der::ContextTag(0, true), chain.bytes());
  sd.AddElement(der::kSet, *signer);
  Bytes signed_data = der::Encode(der::kSequence, sd.bytes());

  der::Writer envelope;
  envelope.AddOid(isoverify::oidSignedData);
  envelope.AddElement(der::ContextTag(0, true), signed_data);
  return EncodePem("PKCS7", der::Encode(der::kSequence, envelope.bytes()));
}

}  // namespace tolvex::server

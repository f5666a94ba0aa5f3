#ifndef TOLVEX_SERVER_SIGNATURE_FILE_H_
#define TOLVEX_SERVER_SIGNATURE_FILE_H_

#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/status.h"
#include "server/signing_key.h"

// The signature file the server answers with: PEM text ("PKCS7") around one
// ContentInfo envelope holding a PKCS #7 SignedData over the file's digests,
// in the format that tolvex-iso-sign verifies.
namespace tolvex::server {

// The certificate side of a signer: the chain (DER, signer's certificate
// first) and the signer's IssuerAndSerialNumber.
struct SignerCertificates {
  std::vector<Bytes> chain;
  Bytes issuer_and_serial;
};

// IssuerAndSerialNumber of a DER certificate: its issuer name and serial
// number as they stand in the to-be-signed part. Fails with "malformed
// certificate".
StatusOr<Bytes> IssuerAndSerial(ByteView certificate);

// The certificate side of the signer of chain (DER, the signer's
// certificate first). Fails with "no signer certificate" for an empty
// chain, or with IssuerAndSerial's error.
StatusOr<SignerCertificates> SignerCertificatesOf(std::vector<Bytes> chain);

// Reads a PEM file of certificates, the signer's first. Fails with
// "PATH: reason" when it holds none or one does not decode.
StatusOr<SignerCertificates> LoadChain(const std::string& path);

// The public key of the chain's first certificate, a new reference.
StatusOr<UniquePtr<EVP_PKEY>> SignerPublicKey(const SignerCertificates& certs);

// The signature file over digest (32 bytes, the whole-file SHA-256): one
// signer info signing the signed content {1, digest}; with a non-empty
// chunk_digest also a chunk signer over it, carried in the signer info's
// unauthenticated attributes. Every certificate of certs is included. Fails
// with the key's error.
StatusOr<std::string> BuildSignatureFile(SigningKey& key,
                                         const SignerCertificates& certs,
                                         ByteView digest,
                                         ByteView chunk_digest);

}  // namespace tolvex::server

#endif  // TOLVEX_SERVER_SIGNATURE_FILE_H_

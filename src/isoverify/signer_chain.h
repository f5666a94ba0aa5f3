#ifndef TOLVEX_ISOVERIFY_SIGNER_CHAIN_H_
#define TOLVEX_ISOVERIFY_SIGNER_CHAIN_H_

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/ossl.h"
#include "base/status.h"

// The certificate side of the signer of a signature file that is written
// (signature_writer.h): its chain and its IssuerAndSerialNumber.
namespace tolvex::isoverify {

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

// Reads a PEM file of certificates, the signer's first; PEM blocks of other
// kinds are passed over. Fails with "PATH: reason" when the file cannot be
// read or holds no certificate, and with "PATH: certificate N does not
// decode" when a PEM block is there but does not decode (N: the
// certificates read before it, plus one), so that no chain is loaded
// shorter than its file.
StatusOr<SignerCertificates> LoadChain(const std::string& path);

// The public key of the chain's first certificate, a new reference. Fails
// with "the signer certificate has no usable key".
StatusOr<UniquePtr<EVP_PKEY>> SignerPublicKey(const SignerCertificates& certs);

}  // namespace tolvex::isoverify

#endif  // TOLVEX_ISOVERIFY_SIGNER_CHAIN_H_

/*
 * Builds a CertInfo from a PEM file and hands out the certificate's public key. The key is
 * returned as a reference of its own, but only when the key type and the signature algorithm form
 * one of the two supported pairs.
 */
#include "cert/cert.h"
#include "cert/trust_dir.h"

namespace tolvex::cert {
namespace {

// Takes an extra reference before wrapping the key, so the UniquePtr's release balances it and the
// Certificate keeps its own reference; the returned key can outlive the certificate.
UniquePtr<EVP_PKEY> NewReference(EVP_PKEY* key) {
  EVP_PKEY_up_ref(key);
  return UniquePtr<EVP_PKEY>(key);
}

}  // namespace

StatusOr<CertInfo> NewCertInfo(const std::string& path) {
  StatusOr<Bytes> data = ReadTrustFile(path);
  // Every read error, whatever its cause, is replaced by this fixed message; the parse error below
  // is replaced in the same way.
  if (!data.ok()) return Error("failed to read cert data");
  StatusOr<CertPtr> cert = readCertificatePem(ToString(*data));
  if (!cert.ok()) return Error("failed to read certificate from pem");
  CertInfo info;
  info.cert = std::move(cert).value();
  return info;
}

StatusOr<publicKeys> CertInfo::GetPublicKey() const {
  // A null cert, or a key that OpenSSL could not load, falls through to the unsupported error.
  if (cert && cert->public_key() != nullptr) {
    const PublicKeyAlgorithm key = cert->public_key_algorithm();
    const SignatureAlgorithm sig = cert->signature_algorithm();
    publicKeys keys;
    if (key == PublicKeyAlgorithm::kRsa &&
        sig == SignatureAlgorithm::kSha256WithRsa) {
      keys.Rp = NewReference(cert->public_key());
      return keys;
    }
    // Only the key family and the signature algorithm are compared, not the curve, so an EC key on
    // any accepted curve passes.
    if (key == PublicKeyAlgorithm::kEc &&
        sig == SignatureAlgorithm::kSm2WithSm3) {
      keys.Sp = NewReference(cert->public_key());
      return keys;
    }
  }
  return Error("unsupported encryption algorithm");
}

}  // namespace tolvex::cert

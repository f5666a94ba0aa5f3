#ifndef TOLVEX_CERT_CERT_H_
#define TOLVEX_CERT_CERT_H_

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/ossl.h"
#include "base/status.h"
#include "cert/verify_budget.h"

namespace tolvex::cert {

enum class PublicKeyAlgorithm { kRsa, kEc, kOther };
enum class SignatureAlgorithm { kSha256WithRsa, kSm2WithSm3, kOther };
enum class Curve { kNone, kP224, kP256, kP384, kP521, kSm2 };

// One parsed X.509 certificate, immutable. It owns its DER and its key; every
// view points into der(), taken from the original octets.
class Certificate {
 public:
  // The DER of the whole certificate, of its to-be-signed part, and of the
  // issuer and subject names inside it.
  ByteView der() const { return der_; }
  ByteView tbs() const { return view(tbs_); }
  ByteView issuer() const { return view(issuer_); }
  ByteView subject() const { return view(subject_); }
  // The DER of the validity (a SEQUENCE of the two times).
  ByteView validity() const { return view(validity_); }
  // The signature value: the BIT STRING's octets after the unused-bits octet.
  ByteView signature() const { return view(signature_); }

  PublicKeyAlgorithm public_key_algorithm() const { return key_algorithm_; }
  // From the algorithm identifier inside the to-be-signed part.
  SignatureAlgorithm signature_algorithm() const {
    return signature_algorithm_;
  }
  // The subject's key, borrowed from this certificate and not to be changed;
  // null only for PublicKeyAlgorithm::kOther when OpenSSL knows no such key.
  EVP_PKEY* public_key() const { return key_.get(); }
  // The key's curve; kNone for a key that is not an EC key.
  Curve curve() const { return curve_; }

  // basicConstraints with cA true (and the extensions well-formed).
  bool is_ca() const { return is_ca_; }
  // Whether a keyUsage extension is present, and whether it allows
  // keyCertSign.
  bool has_key_usage() const { return has_key_usage_; }
  bool key_cert_sign() const { return key_cert_sign_; }
  // The pathLenConstraint of a CA certificate; -1 when it has none (or is no
  // CA certificate).
  long path_len() const { return path_len_; }
  // Whether the certificate carries a critical extension that the chain check
  // does not know (see certificate.cc for the known ones).
  bool has_unknown_critical_extension() const {
    return unknown_critical_extension_;
  }
  // Issuer and subject names are the same octets.
  bool self_issued() const { return Equal(issuer(), subject()); }

 private:
  friend StatusOr<std::shared_ptr<const Certificate>> parseCertificate(
      ByteView der);
  struct Range {
    size_t offset = 0;
    size_t size = 0;
  };
  ByteView view(Range r) const {
    return ByteView(der_).subspan(r.offset, r.size);
  }

  Bytes der_;
  Range tbs_, issuer_, subject_, validity_, signature_;
  PublicKeyAlgorithm key_algorithm_ = PublicKeyAlgorithm::kOther;
  SignatureAlgorithm signature_algorithm_ = SignatureAlgorithm::kOther;
  UniquePtr<EVP_PKEY> key_;
  Curve curve_ = Curve::kNone;
  bool is_ca_ = false;
  bool has_key_usage_ = false;
  bool key_cert_sign_ = false;
  long path_len_ = -1;
  bool unknown_critical_extension_ = false;
};

using CertPtr = std::shared_ptr<const Certificate>;

// Parses exactly one DER X.509 certificate. Fails on trailing bytes, a
// malformed structure, an RSA key without NULL parameters or with a modulus
// or exponent below 1 or an exponent above 2^31 - 1, an EC key on a curve
// other than P-224, P-256, P-384, P-521 or SM2, or a point that does not
// decode.
StatusOr<CertPtr> parseCertificate(ByteView der);

// The first PEM block of text, whatever its label, as a certificate. Fails
// with "failed to decode certificate request" when text holds no PEM block,
// else with parseCertificate's error.
StatusOr<CertPtr> readCertificatePem(std::string_view text);

// The keys for signature verification; exactly one is set. Each is a new
// reference owned by this record.
struct publicKeys {
  UniquePtr<EVP_PKEY> Rp;  // RSA
  UniquePtr<EVP_PKEY> Sp;  // EC key, checked as SM2 on its own curve
};

// A certificate with the trust anchors for its chain check (a trust store's
// roots, cert/trust_store.h). Owns (shares) what it holds.
struct CertInfo {
  CertPtr cert;
  std::vector<CertPtr> rootCerts;

  // True when cert is one of rootCerts (same DER), or leads through issuer
  // signatures, with intermediates or rootCerts as links, to one of
  // rootCerts. The anchor (the certificate of rootCerts that ends the chain)
  // is taken as it is; of every other certificate of the chain, cert
  // included, no critical extension may be unknown, and a link must be a CA
  // certificate whose keyUsage, if present, allows keyCertSign and whose
  // pathLenConstraint, if present, is not below the number of links after it
  // towards cert that are not self-issued. Validity dates are not checked.
  // Chain length and signature checks are bounded, the checks also by
  // budget; any failure, a spent budget included, is false. When true and
  // anchor is given, *anchor is the certificate of rootCerts that ended the
  // chain.
  bool VerifyRootChain(const std::vector<CertPtr>& intermediates) const;
  bool VerifyRootChain(const std::vector<CertPtr>& intermediates,
                       VerifyBudget* budget, CertPtr* anchor = nullptr) const;

  // Rp for an RSA key in a certificate signed with SHA-256 with RSA, Sp for
  // an EC key in a certificate signed with SM2 with SM3; otherwise the error
  // "unsupported encryption algorithm".
  StatusOr<publicKeys> GetPublicKey() const;
};

// A CertInfo holding the certificate of the file at path, rootCerts empty.
// Fails with "failed to read cert data" when the file cannot be read (or is
// not a regular file of at most 1 MiB) and
// "failed to read certificate from pem" when it holds no certificate.
StatusOr<CertInfo> NewCertInfo(const std::string& path);

}  // namespace tolvex::cert

#endif  // TOLVEX_CERT_CERT_H_

#ifndef TOLVEX_TESTKIT_TEST_PKI_H_
#define TOLVEX_TESTKIT_TEST_PKI_H_

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/ossl.h"
#include "base/sm2.h"
#include "base/status.h"

// Keys and certificates for tests and for the local signing service, made
// with the OpenSSL API.
namespace tolvex::testkit {

enum class KeyType { kRsa2048, kRsa3072, kSm2, kP256 };

// How a certificate is signed. kDefault: SHA-256 with RSA for an RSA issuer
// key, SM2 with SM3 for an SM2 issuer key, ECDSA with SHA-256 for a P-256
// issuer key.
enum class CertDigest {
  kDefault,
  kSha256WithRsa,
  kSha1WithRsa,
  kSm2WithSm3,
  kEcdsaWithSha256
};

// A fresh key. Fails when OpenSSL cannot make one.
StatusOr<UniquePtr<EVP_PKEY>> NewKey(KeyType type);

// Key number index of a per-process pool of each type, made on first use and
// the same for the same (type, index) afterwards; a new reference. RSA key
// generation is slow, so tests take their keys from here; RSA keys are also
// kept in the build tree's key cache and shared by the test processes of one
// build. Thread-safe. Aborts when OpenSSL cannot make a key.
UniquePtr<EVP_PKEY> PooledKey(KeyType type, int index = 0);

// An RSA public key without a private part: a random odd modulus of
// modulus_bits (top bit set) and the big-endian exponent given. Nothing can
// sign with it; it serves certificates that only cost a verifier work. Fails
// when OpenSSL refuses the key.
StatusOr<UniquePtr<EVP_PKEY>> RandomRsaPublicKey(int modulus_bits,
                                                 ByteView exponent);

// An extension as it is written into a certificate.
struct CertExtension {
  std::string oid;  // dotted
  bool critical = false;
  Bytes value;  // the DER inside the extension's OCTET STRING
};

struct CertSpec {
  std::string common_name = "Tolvex Test";
  // A basicConstraints extension (critical) with this cA value; none when
  // basic_constraints is false.
  bool basic_constraints = true;
  bool ca = false;
  // The pathLenConstraint of a CA's basicConstraints; none when negative.
  int path_len = -1;
  // A keyUsage extension (critical); with keyCertSign and cRLSign when
  // key_cert_sign, digitalSignature otherwise.
  bool key_usage = true;
  bool key_cert_sign = false;
  // Further extensions, after the two above, in order.
  std::vector<CertExtension> extensions;
  CertDigest digest = CertDigest::kDefault;
  // The signer identity for SM2 with SM3.
  std::string sm2_id = std::string(kSm2DefaultId);
  // 0: the next number of a per-process counter.
  int64_t serial = 0;
  // Validity from now (seconds, may be negative).
  int64_t not_before_offset = -3600;
  int64_t not_after_offset = 10L * 365 * 24 * 3600;
};

// An issued certificate with its subject's private key.
struct Issued {
  UniquePtr<EVP_PKEY> key;
  Bytes der;
  std::string pem;  // "CERTIFICATE" block
};

// A certificate for subject_key (taken over) with spec, signed by issuer's key
// under issuer's subject name, or self-signed when issuer is null. Fails when
// OpenSSL refuses any step.
StatusOr<Issued> IssueCert(const CertSpec& spec,
                           UniquePtr<EVP_PKEY> subject_key,
                           const Issued* issuer = nullptr);

// Shorthands: a self-signed CA root, an intermediate CA and an end-entity
// certificate, each with a pooled key.
StatusOr<Issued> MakeRoot(KeyType type, const std::string& name,
                          int key_index = 0);
StatusOr<Issued> MakeIntermediate(KeyType type, const std::string& name,
                                  const Issued& issuer, int key_index = 1);
StatusOr<Issued> MakeLeaf(KeyType type, const std::string& name,
                          const Issued& issuer, int key_index = 2);

// The private key as PKCS #8 PEM ("PRIVATE KEY"), and its public key as
// SubjectPublicKeyInfo DER.
StatusOr<std::string> PrivateKeyPem(const EVP_PKEY* key);
// A private key from PEM (PKCS #8 or the traditional forms, unencrypted).
StatusOr<UniquePtr<EVP_PKEY>> PrivateKeyFromPem(std::string_view pem);
StatusOr<Bytes> PublicKeyDer(const EVP_PKEY* key);

// Creates or truncates path with text. Fails with the system's error.
Status WriteTextFile(const std::string& path, std::string_view text);

}  // namespace tolvex::testkit

#endif  // TOLVEX_TESTKIT_TEST_PKI_H_

#ifndef TOLVEX_SERVER_SIGNING_KEY_H_
#define TOLVEX_SERVER_SIGNING_KEY_H_

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/ossl.h"
#include "base/status.h"

namespace tolvex::server {

// A private key the server signs with: a PEM file or a PKCS #11 token.
// Sign may be called from several threads at once.
class SigningKey {
 public:
  virtual ~SigningKey() = default;

  // The signature value of the signature file over signed_octets:
  // RSASSA-PKCS1-v1_5 with SHA-256, or for SM2 r || s (32 octets each) over
  // SM3(signed_octets) used as the message hash. Fails with a message that
  // names the key, never a secret.
  virtual StatusOr<Bytes> Sign(ByteView signed_octets) = 0;
  virtual bool is_sm2() const = 0;
  // One line for logs and check-config, such as "RSA 3072 from FILE".
  virtual std::string Describe() const = 0;
};

// Loads a PEM private key (PKCS #8 or traditional, unencrypted): RSA of 2048
// to 4096 bits, or SM2. The file must not be readable by others than its
// owner and group. Fails with "PATH: reason".
StatusOr<std::unique_ptr<SigningKey>> LoadFileKey(const std::string& path);

// The SigningKey of an RSA or SM2 key held in memory (taken over), such as
// the key of a file once read; source names it in messages and Describe,
// as in "RSA 3072 key from SOURCE".
std::unique_ptr<SigningKey> KeyInMemory(UniquePtr<EVP_PKEY> key,
                                        std::string source);

// RSA PKCS #1 v1.5 or SM2 with an OpenSSL key, as SigningKey::Sign; fails
// with "the key cannot sign" or "the key gave a malformed SM2 signature".
StatusOr<Bytes> SignWithPkey(EVP_PKEY* key, ByteView signed_octets);

// True when signature over signed_octets verifies with public_key, by the
// rules of SigningKey::Sign.
bool VerifyWithPkey(EVP_PKEY* public_key, ByteView signed_octets,
                    ByteView signature);

// The DER DigestInfo of a SHA-256 digest, as RSA PKCS #1 v1.5 signs it.
Bytes Sha256DigestInfo(ByteView sha256);

}  // namespace tolvex::server

#endif  // TOLVEX_SERVER_SIGNING_KEY_H_

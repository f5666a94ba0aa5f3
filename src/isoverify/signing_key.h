#ifndef TOLVEX_ISOVERIFY_SIGNING_KEY_H_
#define TOLVEX_ISOVERIFY_SIGNING_KEY_H_

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/ossl.h"
#include "base/status.h"

namespace tolvex::isoverify {

// A private key that signs signature files (signature_writer.h): a key in
// memory here, a key file or a PKCS #11 token in the signing server. Sign
// may be called from several threads at once.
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

// The SigningKey of an RSA or SM2 key held in memory (taken over), such as
// the key of a file once read; source names it in messages and Describe,
// as in "RSA 3072 key from SOURCE". Its Sign fails with "SOURCE: " and
// SignWithPkey's message.
std::unique_ptr<SigningKey> KeyInMemory(UniquePtr<EVP_PKEY> key,
                                        std::string source);

// RSA PKCS #1 v1.5 or SM2 with an OpenSSL key (borrowed), as
// SigningKey::Sign; fails with "the key cannot sign" or "the key gave a
// malformed SM2 signature". Any thread may call it.
StatusOr<Bytes> SignWithPkey(EVP_PKEY* key, ByteView signed_octets);

// True when signature over signed_octets verifies with public_key
// (borrowed), by the rules of SigningKey::Sign.
bool VerifyWithPkey(EVP_PKEY* public_key, ByteView signed_octets,
                    ByteView signature);

// The DER DigestInfo of a SHA-256 digest, as RSA PKCS #1 v1.5 signs it.
Bytes Sha256DigestInfo(ByteView sha256);

}  // namespace tolvex::isoverify

#endif  // TOLVEX_ISOVERIFY_SIGNING_KEY_H_

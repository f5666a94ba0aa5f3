#ifndef TOLVEX_BASE_SM2_H_
#define TOLVEX_BASE_SM2_H_

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <string_view>

#include "base/bytes.h"
#include "base/ossl.h"
#include "base/status.h"

namespace tolvex {

// The signer identity that SM2 certificates and signatures use unless another
// is agreed (GB/T 35276).
inline constexpr std::string_view kSm2DefaultId = "1234567812345678";

// The unsigned big-endian integer of octets (0 for none); null only when
// OpenSSL is out of memory or octets is longer than INT_MAX. The caller
// owns it.
UniquePtr<BIGNUM> BigIntBin2bn(ByteView octets);

// The SM2 verification equation (GB/T 32918.2) on the curve named in key (the
// SM2 curve or a NIST curve): true exactly when 1 <= r, s <= n-1,
// t = (r + s) mod n != 0 and (e + x1) mod n == r with (x1, y1) = [s]G + [t]P.
// e is the big-endian message hash used as given: no Z is put in front. Any
// failure (no EC key, r or s null) is false. Nothing is taken over.
bool sm2VerifyDigest(const EVP_PKEY* key, ByteView e, const BIGNUM* r,
                     const BIGNUM* s);

// The same with r and s as unsigned big-endian octets.
bool sm2VerifyDigest(const EVP_PKEY* key, ByteView e, ByteView r, ByteView s);

// The identity value Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA)
// of an EC key and a signer identity, each coordinate at the byte length of
// the curve's field. Fails when key is no EC key or the identity is longer
// than 8191 bytes.
StatusOr<Bytes> Sm2IdentityDigest(const EVP_PKEY* key,
                                  std::string_view id = kSm2DefaultId);

}  // namespace tolvex

#endif  // TOLVEX_BASE_SM2_H_

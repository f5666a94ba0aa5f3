#ifndef TOLVEX_ISOVERIFY_PKCS7_VERIFY_H_
#define TOLVEX_ISOVERIFY_PKCS7_VERIFY_H_

#include <openssl/bn.h>

#include <vector>

#include "base/bytes.h"
#include "base/ossl.h"
#include "base/status.h"
#include "cert/cert.h"
#include "cert/trust_dir.h"
#include "isoverify/envelope.h"
#include "isoverify/signer_info.h"

namespace tolvex::isoverify {

// Nested signatures are tried at most this deep (the outer SignedData is
// depth 1) and at most this many times in one verification; a nested
// signature past either bound fails with "[ERR] pkcs#7: too many nested
// signatures".
inline constexpr int kMaxNestingDepth = 32;
inline constexpr int kMaxNestedLevels = 256;

// Verifies sd (the first envelope's SignedData) against the whole-file digest
// or the chunk digest (one of them empty) with the process-wide trust store.
// Accepted: an ok Status; refused: an error carrying the message that says
// why. Nothing is printed.
Status Pkcs7SignVerifyWithP7(const SignedData& sd, ByteView digest,
                             ByteView chunkDigest);

// The same with the trust anchors given: the signer certificate must chain to
// one of rootCerts. Tries the nested signatures of a level that fails. The
// message for an untrusted signer describes store (when null: rootCerts
// alone, from no directory).
Status pkcs7SignatureVerifyWithSignData(
    const SignedData& sd, ByteView digest, ByteView chunkDigest,
    const std::vector<cert::CertPtr>& rootCerts,
    const cert::TrustStoreSummary* store = nullptr);

// Checks signer against digest: its messageDigest attribute must match the
// SHA-256 of the rebuilt signed content, and its signature must verify with
// certificate's key. Fails with "failed to attr.Value.Bytes is parse",
// "compare Signature different" or a message of verifyFinal.
Status pkcs7SignatureVerifyCustom(ByteView digest, const signerInfo& signer,
                                  const cert::CertPtr& certificate);

// The unsigned big-endian integer of octets (0 for none); null only when
// OpenSSL is out of memory. The caller owns it.
UniquePtr<BIGNUM> BigIntBin2bn(ByteView octets);

}  // namespace tolvex::isoverify

#endif  // TOLVEX_ISOVERIFY_PKCS7_VERIFY_H_

#ifndef TOLVEX_TSP_SIGNED_TOKEN_H_
#define TOLVEX_TSP_SIGNED_TOKEN_H_

#include <openssl/x509.h>

#include <functional>

#include "base/bytes.h"
#include "base/status.h"

namespace tolvex::tsp {

// Signs a token's signed attributes with a key that OpenSSL does not hold
// (a PKCS #11 token behind the caller's key interface): the signature
// value over signed_octets, RSASSA-PKCS1-v1_5 with SHA-256 for an RSA
// certificate, ECDSA with SHA-256 (a DER Ecdsa-Sig-Value) for an EC one.
// Fails with a message that names the key, never a secret.
using TokenSignFunction = std::function<StatusOr<Bytes>(ByteView)>;

// The TimeStampToken (DER ContentInfo of a SignedData) over tst_info (a DER
// TSTInfo) by the authority's certificate signer (borrowed): SHA-256, the
// signer bound by ESSCertIDv2 (SHA-256, with its issuer and serial), and
// when with_certs the signer and then chain (borrowed, may be null) among
// its certificates. The signature is made by sign and must verify with
// the certificate's key. Fails with the signer's message, or when the
// certificate's key is neither RSA nor EC. Any thread.
StatusOr<Bytes> SignTstInfo(ByteView tst_info, X509* signer,
                            const STACK_OF(X509) * chain, bool with_certs,
                            const TokenSignFunction& sign);

}  // namespace tolvex::tsp

#endif  // TOLVEX_TSP_SIGNED_TOKEN_H_

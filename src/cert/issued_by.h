#ifndef TOLVEX_CERT_ISSUED_BY_H_
#define TOLVEX_CERT_ISSUED_BY_H_

#include "cert/cert.h"

namespace tolvex::cert {

// True when issuer's subject name equals, in DER, subject's issuer name and
// subject's signature verifies with issuer's key under subject's signature
// algorithm: SHA-256 with RSA (an RSA issuer key), or SM2 with SM3 (an SM2
// issuer key, identity "1234567812345678"). Anything else is false. The
// signature check takes its operation from budget first, over the length of
// subject's to-be-signed part; false when that is refused.
bool IssuedBy(const Certificate& subject, const Certificate& issuer,
              VerifyBudget* budget);

}  // namespace tolvex::cert

#endif  // TOLVEX_CERT_ISSUED_BY_H_

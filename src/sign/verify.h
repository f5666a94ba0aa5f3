#ifndef TOLVEX_SIGN_VERIFY_H_
#define TOLVEX_SIGN_VERIFY_H_

#include "base/bytes.h"
#include "base/status.h"

namespace tolvex::sign {

// The signature check: verifies the content of a signature file against the
// file's whole-file digest or its chunk digest (exactly one is not empty).
// A failing signature has printed its message already when this returns.
Status verify(ByteView sign_file, ByteView digest, ByteView chunk_digest);

// The same check with every step but the chain to the trusted store, for
// the signing service's answer before it is written: the signing machine
// need not trust the signer's root. Prints nothing; fails with the message
// verify would give.
Status VerifyUnanchored(ByteView sign_file, ByteView digest,
                        ByteView chunk_digest);

}  // namespace tolvex::sign

#endif  // TOLVEX_SIGN_VERIFY_H_

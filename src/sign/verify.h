#ifndef TOLVEX_SIGN_VERIFY_H_
#define TOLVEX_SIGN_VERIFY_H_

#include "base/bytes.h"
#include "base/status.h"

namespace tolvex::sign {

// The signature check of the verification run: verifies the content of a
// signature file against the file's whole-file digest or its chunk digest
// (exactly one is not empty) with the process's trusted store
// (cert::ProcessTrustStore), as isoverify::VerifySignatureFile does. A
// refused signature has printed its message already when this returns.
Status verify(ByteView sign_file, ByteView digest, ByteView chunk_digest);

}  // namespace tolvex::sign

#endif  // TOLVEX_SIGN_VERIFY_H_

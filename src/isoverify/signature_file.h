#ifndef TOLVEX_ISOVERIFY_SIGNATURE_FILE_H_
#define TOLVEX_ISOVERIFY_SIGNATURE_FILE_H_

#include "base/bytes.h"
#include "base/status.h"

namespace tolvex::isoverify {

// Which signers a check of a signature file accepts.
enum class Anchor {
  // One whose certificate chains to the process-wide trust store.
  kTrustStore,
  // Any: every step but the chain to the trusted store, for a signature
  // checked before it is stored, by a machine that need not trust its root.
  kNone,
};

// The check of a signature file's content against the file's whole-file
// digest or its chunk digest (exactly one is not empty): the first PEM
// block is decoded, its DER body must split into envelopes that all decode
// (ParseFirstEnvelope), and the first envelope's SignedData is verified
// (Pkcs7SignVerifyWithP7, or Pkcs7SignVerifyUnanchored for kNone). Fails
// with "extract sign file failed!" when there is no PEM block or it is
// empty, "failed to verify pkcs7" when an envelope does not decode (the
// decoder's own text is not shown), and with the code kRefused and the
// verification's message when the signature is refused. Prints nothing.
// Any thread may call it.
Status VerifySignatureFile(ByteView sign_file, ByteView digest,
                           ByteView chunk_digest,
                           Anchor anchor = Anchor::kTrustStore);

}  // namespace tolvex::isoverify

#endif  // TOLVEX_ISOVERIFY_SIGNATURE_FILE_H_

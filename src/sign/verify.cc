#include "sign/verify.h"

#include "base/print.h"
#include "cert/trust_store.h"
#include "isoverify/signature_file.h"

namespace tolvex::sign {

Status verify(ByteView sign_file, ByteView digest, ByteView chunk_digest) {
  Status result = isoverify::VerifySignatureFile(
      sign_file, digest, chunk_digest, cert::ProcessTrustStore());
  // A refused signature's message is printed here, where the check gives
  // up, and once more by the run that returns it: users see it twice.
  if (result.code() == StatusCode::kRefused) PrintLine({result.message()});
  return result;
}

}  // namespace tolvex::sign

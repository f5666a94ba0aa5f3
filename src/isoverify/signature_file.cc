#include "isoverify/signature_file.h"

#include <optional>
#include <string_view>

#include "base/pem.h"
#include "isoverify/envelope.h"
#include "isoverify/pkcs7_verify.h"

namespace tolvex::isoverify {

Status VerifySignatureFile(ByteView sign_file, ByteView digest,
                           ByteView chunk_digest, Anchor anchor) {
  std::optional<Bytes> body = DecodeFirstPemBlock(std::string_view(
      reinterpret_cast<const char*>(sign_file.data()), sign_file.size()));
  if (!body || body->empty()) return Error("extract sign file failed!");
  // Every envelope must decode, but only the first is verified.
  StatusOr<signedEnvelope> first = ParseFirstEnvelope(*body);
  if (!first.ok()) return Error("failed to verify pkcs7");
  Status result =
      anchor == Anchor::kTrustStore
          ? Pkcs7SignVerifyWithP7(first->content, digest, chunk_digest)
          : Pkcs7SignVerifyUnanchored(first->content, digest, chunk_digest);
  if (result.ok()) return result;
  return Error(StatusCode::kRefused, result.message());
}

}  // namespace tolvex::isoverify

#include "sign/verify.h"

#include <optional>
#include <string_view>

#include "base/pem.h"
#include "base/print.h"
#include "isoverify/envelope.h"
#include "isoverify/pkcs7_verify.h"

namespace tolvex::sign {
namespace {

// Decodes the signature file's content and gives the first envelope's
// SignedData to check. Every envelope must decode, but only the first is
// verified; the decoder's own text is not shown.
template <typename Check>
Status checkFirstEnvelope(ByteView sign_file, const Check& check) {
  std::optional<Bytes> body = DecodeFirstPemBlock(std::string_view(
      reinterpret_cast<const char*>(sign_file.data()), sign_file.size()));
  if (!body || body->empty()) return Error("extract sign file failed!");
  StatusOr<isoverify::signedEnvelope> first =
      isoverify::ParseFirstEnvelope(*body);
  if (!first.ok()) return Error("failed to verify pkcs7");
  return check(first->content);
}

}  // namespace

Status verify(ByteView sign_file, ByteView digest, ByteView chunk_digest) {
  return checkFirstEnvelope(sign_file, [&](const isoverify::SignedData& sd) {
    Status result = isoverify::Pkcs7SignVerifyWithP7(sd, digest, chunk_digest);
    if (!result.ok()) PrintLine({result.message()});
    return result;
  });
}

Status VerifyUnanchored(ByteView sign_file, ByteView digest,
                        ByteView chunk_digest) {
  return checkFirstEnvelope(sign_file, [&](const isoverify::SignedData& sd) {
    return isoverify::Pkcs7SignVerifyUnanchored(sd, digest, chunk_digest);
  });
}

}  // namespace tolvex::sign

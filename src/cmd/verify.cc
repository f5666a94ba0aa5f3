#include "cmd/verify.h"

#include <optional>
#include <string_view>

#include "base/pem.h"
#include "base/print.h"
#include "isoverify/envelope.h"
#include "isoverify/pkcs7_verify.h"

namespace tolvex::cmd {

Status verify(ByteView sign_file, ByteView digest, ByteView chunk_digest) {
  std::optional<Bytes> body = DecodeFirstPemBlock(std::string_view(
      reinterpret_cast<const char*>(sign_file.data()), sign_file.size()));
  if (!body || body->empty()) return Error("extract sign file failed!");

  // Every envelope must decode, but only the first is verified. The
  // decoder's own text is not shown.
  StatusOr<isoverify::signedEnvelope> first =
      isoverify::ParseFirstEnvelope(*body);
  if (!first.ok()) return Error("failed to verify pkcs7");

  Status result =
      isoverify::Pkcs7SignVerifyWithP7(first->content, digest, chunk_digest);
  if (!result.ok()) PrintLine({result.message()});
  return result;
}

}  // namespace tolvex::cmd

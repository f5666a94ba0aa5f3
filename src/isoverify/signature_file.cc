#include "isoverify/signature_file.h"

#include <optional>
#include <string_view>
#include <utility>

#include "base/pem.h"
#include "isoverify/pkcs7_verify.h"
#include "isoverify/time_stamp.h"

namespace tolvex::isoverify {

const Anchor Anchor::kNone;

StatusOr<DecodedSignatureFile> DecodeSignatureFile(ByteView sign_file,
                                                   VerifyReport* report) {
  const auto fail = [report](VerifyFailure failure, const char* message) {
    if (report != nullptr) *report = VerifyReport{.failure = failure};
    return Error(message);
  };
  std::optional<Bytes> body = DecodeFirstPemBlock(std::string_view(
      reinterpret_cast<const char*>(sign_file.data()), sign_file.size()));
  if (!body || body->empty()) {
    return fail(VerifyFailure::kNoPemBlock, "extract sign file failed!");
  }
  DecodedSignatureFile decoded;
  // The envelope views the body's heap buffer, which a move of the vector
  // hands over unchanged.
  decoded.body_ = std::move(*body);
  // Every envelope must decode, but only the first is verified.
  StatusOr<signedEnvelope> first = ParseFirstEnvelope(decoded.body_);
  if (!first.ok()) {
    return fail(VerifyFailure::kEnvelope, "failed to verify pkcs7");
  }
  decoded.first_ = std::move(*first);
  return decoded;
}

Status VerifyDecodedSignature(const DecodedSignatureFile& decoded,
                              ByteView digest, ByteView chunk_digest,
                              Anchor anchor, VerifyReport* report) {
  const SignedData& sd = decoded.first().content;
  if (anchor.store() != nullptr) {
    Status result = Pkcs7SignVerifyWithP7(sd, digest, chunk_digest,
                                          *anchor.store(), nullptr, report);
    if (result.ok()) return result;
    return Error(StatusCode::kRefused, result.message());
  }
  // A signature about to be stored: a token it carries must stamp the
  // signature that was accepted, or the file would claim a time it has not.
  VerifyReport own;
  VerifyReport* told = report != nullptr ? report : &own;
  Status result =
      Pkcs7SignVerifyUnanchored(sd, digest, chunk_digest, nullptr, told);
  if (result.ok()) result = CheckTokenUnanchored(told->time_stamp);
  if (result.ok()) return result;
  return Error(StatusCode::kRefused, result.message());
}

Status VerifySignatureFile(ByteView sign_file, ByteView digest,
                           ByteView chunk_digest, Anchor anchor,
                           VerifyReport* report) {
  StatusOr<DecodedSignatureFile> decoded =
      DecodeSignatureFile(sign_file, report);
  if (!decoded.ok()) return decoded.status();
  return VerifyDecodedSignature(*decoded, digest, chunk_digest, anchor, report);
}

}  // namespace tolvex::isoverify

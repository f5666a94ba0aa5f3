// libFuzzer entry: a DER body as a signature file holds it, decoded into
// envelopes and, when that succeeds, verified with no trusted root (so the
// whole walk through signer infos, chunk signers and nested signatures runs,
// and nothing can be accepted).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "isoverify/envelope.h"
#include "isoverify/pkcs7_verify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvex;  // NOLINT
  ByteView body(data, size);
  StatusOr<std::vector<isoverify::signedEnvelope>> envelopes =
      isoverify::ParseEnvelopes(body);
  if (!envelopes.ok()) return 0;
  // A small file's whole-file digest, then a large file's chunk digest.
  static const Bytes kDigest(32, 0x5A);
  const ByteView none;
  for (auto [digest, chunk] : {std::pair{ByteView(kDigest), none},
                               std::pair{none, ByteView(kDigest)}}) {
    Status s = isoverify::pkcs7SignatureVerifyWithSignData(
        envelopes->front().content, digest, chunk, {});
    if (s.ok()) std::abort();  // no root: nothing may be accepted
  }
  return 0;
}

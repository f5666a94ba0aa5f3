// libFuzzer entry: a DER body as a signature file holds it, decoded into
// envelopes and, when that succeeds, verified against the fixed whole-file
// digest and then the fixed chunk digest: once with the seeds' roots
// trusted, so the whole walk through signer infos, chunk signers, nested
// signatures and the chain check runs, and once with no root, when nothing
// may be accepted.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "cert/trust_store.h"
#include "fuzz/fuzz_support.h"
#include "isoverify/envelope.h"
#include "isoverify/pkcs7_verify.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tolvex::fuzz::LoadSeedRoots();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvex;  // NOLINT
  ByteView body(data, size);
  StatusOr<isoverify::signedEnvelope> first =
      isoverify::ParseFirstEnvelope(body);
  if (!first.ok()) return 0;
  static const std::vector<cert::CertPtr>* roots =
      new std::vector<cert::CertPtr>(cert::ProcessTrustStore().roots);
  const ByteView none;
  for (auto [digest, chunk] :
       {std::pair{ByteView(fuzz::WholeDigest()), none},
        std::pair{none, ByteView(fuzz::ChunkDigest())}}) {
    const isoverify::SignedData& sd = first->content;
    (void)isoverify::pkcs7SignatureVerifyWithSignData(sd, digest, chunk,
                                                      *roots);
    if (isoverify::pkcs7SignatureVerifyWithSignData(sd, digest, chunk, {})
            .ok()) {
      std::fprintf(stderr, "accepted without a trusted root\n");
      std::abort();
    }
  }
  return 0;
}

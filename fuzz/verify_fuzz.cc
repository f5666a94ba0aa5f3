// libFuzzer entry: a signature file through the tool's signature check,
// against the fixed whole-file digest and then the fixed chunk digest, with
// the roots the seeds chain to trusted. Reaches the PEM reader, the envelope
// decoder, the chunk signer, nested levels and the chain check.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "sign/verify.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tolvex::fuzz::LoadSeedRoots();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvex;  // NOLINT
  ByteView sign_file(data, size);
  (void)sign::verify(sign_file, fuzz::WholeDigest(), {});
  (void)sign::verify(sign_file, {}, fuzz::ChunkDigest());
  return 0;
}

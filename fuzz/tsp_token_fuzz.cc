// libFuzzer entry: a time-stamp token or a time-stamp response, DER, as a
// time-stamp authority answers. Each input is checked for the imprint the
// seeds stamp (WholeDigest) against the root of the seeds' authority, which
// the seed generator writes beside the trusted directory: once without a
// nonce, so that the seeds pass every check, and once with one.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/bytes.h"
#include "base/file.h"
#include "fuzz/fuzz_support.h"
#include "tsp/token.h"

namespace {

const tolvex::tsp::TokenCheck* plain = nullptr;
const tolvex::tsp::TokenCheck* with_nonce = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace tolvex;  // NOLINT
  StatusOr<Bytes> root = ReadWholeFile(TOLVEX_FUZZ_TRUST_DIR "../tsp-root.der");
  if (!root.ok()) {
    std::fprintf(stderr,
                 "no time-stamp root beside %s: build the tolvex_fuzz target, "
                 "which runs tolvex_fuzz_seeds\n",
                 TOLVEX_FUZZ_TRUST_DIR);
    std::abort();
  }
  auto* check = new tsp::TokenCheck;
  check->imprint = fuzz::WholeDigest();
  check->trusted_roots = {*root};
  plain = check;
  auto* nonce_check = new tsp::TokenCheck(*check);
  nonce_check->nonce = Bytes(16, 0x80);
  with_nonce = nonce_check;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolvex::ByteView input(data, size);
  (void)tolvex::tsp::CheckToken(input, *plain);
  (void)tolvex::tsp::CheckToken(input, *with_nonce);
  return 0;
}

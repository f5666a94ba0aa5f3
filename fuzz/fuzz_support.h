#ifndef TOLVEX_FUZZ_FUZZ_SUPPORT_H_
#define TOLVEX_FUZZ_FUZZ_SUPPORT_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "cert/cert.h"
#include "cert/trust_store.h"

// Shared by the fuzz targets and the seed generator.
namespace tolvex::fuzz {

// The digests the verification targets check every input against and the
// seed generator signs: a whole-file digest and a chunk digest.
inline const Bytes& WholeDigest() {
  static const Bytes* d = new Bytes(32, 0x5A);
  return *d;
}
inline const Bytes& ChunkDigest() {
  static const Bytes* d = new Bytes(32, 0xA5);
  return *d;
}
// A digest that neither seed signer signs: makes an outer level fail.
inline const Bytes& OtherDigest() {
  static const Bytes* d = new Bytes(32, 0x33);
  return *d;
}

// Loads the roots that the seed generator published into the process-wide
// trust store, through the loader the tool uses. Aborts with a message when
// there are none: the seeds would then stop at the chain check.
inline void LoadSeedRoots() {
  cert::LoadTrustStore(TOLVEX_FUZZ_TRUST_DIR);
  if (cert::ProcessTrustStore().roots.empty()) {
    std::fprintf(stderr,
                 "no trusted roots in %s: build the tolvex_fuzz target, "
                 "which runs tolvex_fuzz_seeds\n",
                 TOLVEX_FUZZ_TRUST_DIR);
    std::abort();
  }
}

// The parts of data between NUL bytes (an empty input gives no part).
inline std::vector<std::string> SplitAtNul(std::string_view data) {
  std::vector<std::string> parts;
  if (data.empty()) return parts;
  size_t start = 0;
  while (true) {
    size_t nul = data.find('\0', start);
    if (nul == std::string_view::npos) {
      parts.emplace_back(data.substr(start));
      return parts;
    }
    parts.emplace_back(data.substr(start, nul - start));
    start = nul + 1;
  }
}

}  // namespace tolvex::fuzz

#endif  // TOLVEX_FUZZ_FUZZ_SUPPORT_H_

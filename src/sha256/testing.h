#ifndef TOLVEX_SHA256_TESTING_H_
#define TOLVEX_SHA256_TESTING_H_

// Test support of this unit (test code only): reproducible test data, the
// kernels' test names, and the design's digest operations, which the
// programs do not call (they ask DigestPass for what they need).

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "base/bytes.h"
#include "base/file.h"
#include "sha256/digest_pass.h"
#include "sha256/multi_hasher.h"
#include "sha256/sha256.h"
#include "testkit/testing.h"

namespace tolvex::sha256::testing {

using ::tolvex::testkit::FdCapture;
using ::tolvex::testkit::TempDir;
using ::tolvex::testkit::WriteBytes;

// size reproducible pseudo-random bytes.
inline Bytes RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

// The name of a test instantiated for each kernel: "Avx512", "Avx2",
// "OneStream".
inline std::string KernelTestName(
    const ::testing::TestParamInfo<Kernel>& info) {
  switch (info.param) {
    case Kernel::kAvx512:
      return "Avx512";
    case Kernel::kAvx2:
      return "Avx2";
    default:
      return "OneStream";
  }
}

// The chunk digest of an open file of the given size, read from its current
// position, as the design's IsoChunkSha256 gives it: a read error is
// printed ("Read file error!" and its text), size 0 refused.
inline StatusOr<Bytes> IsoChunkSha256(int64_t size, File& file) {
  StatusOr<FileDigests> d = DigestPass(
      size, file, {.whole = false, .chunk = true, .print_read_error = true});
  if (!d.ok()) return d.status();
  return std::move(d->chunk);
}

// The whole-file digest and, with with_chunk, the chunk digest from one
// pass, as the signing run asks for them.
inline StatusOr<FileDigests> Sha256AndChunkSha256(
    int64_t size, File& file, bool with_chunk,
    const ProgressFn& progress = {}) {
  return DigestPass(size, file,
                    {.whole = true, .chunk = with_chunk, .progress = progress});
}

// The SHA-256 digest of the whole file at path.
inline StatusOr<Bytes> Sha256File(const std::string& path) {
  StatusOr<Bytes> data = ReadWholeFile(path);
  if (!data.ok()) return data.status();
  return Sha256(*data);
}

}  // namespace tolvex::sha256::testing

#endif  // TOLVEX_SHA256_TESTING_H_

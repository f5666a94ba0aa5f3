#ifndef TOLVEX_SHA256_TESTING_H_
#define TOLVEX_SHA256_TESTING_H_

// Helpers for this unit's tests: the shared ones and reproducible test data.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "base/bytes.h"
#include "sha256/multi_hasher.h"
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

}  // namespace tolvex::sha256::testing

#endif  // TOLVEX_SHA256_TESTING_H_

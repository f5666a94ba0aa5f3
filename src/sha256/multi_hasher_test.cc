/*
 * Checks MultiHasher against OpenSSL's one-step digest for every kernel the CPU can run. It covers
 * several lane counts, message lengths around the padding and block limits, and many ways of
 * splitting the input into Update calls. Kernels the CPU lacks are skipped, not failed.
 */
#include "sha256/multi_hasher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <vector>

#include "sha256/blocks.h"
#include "sha256/testing.h"

namespace tolvex::sha256 {
namespace {

using testing::KernelTestName;
using testing::RandomBytes;

// The reference digest comes straight from EVP_sha256, not through Hasher.
Digest Evp(const uint8_t* data, size_t n) {
  Digest out;
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data, n, out.data(), &len, EVP_sha256(), nullptr), 1);
  return out;
}

class MultiHasherTest : public ::testing::TestWithParam<Kernel> {
 protected:
  void SetUp() override {
    if (!KernelAvailable(GetParam())) {
      GTEST_SKIP() << "this CPU lacks the " << KernelName(GetParam())
                   << " kernel's instructions: not tested here";
    }
  }

  // Hashes lanes random messages of length size, each at an odd offset of
  // its own buffer, fed in steps that cycle through steps (0 or empty: all
  // at once), and compares every lane with OpenSSL.
  void Check(int lanes, size_t size, const std::vector<size_t>& steps) {
    std::vector<Bytes> buffers;
    std::vector<const uint8_t*> data;
    for (int i = 0; i < lanes; ++i) {
      // Lane i starts 1 + i % 7 bytes into its buffer (lane 0 at 1, lane 7 at 1 again), so the
      // lanes read from unaligned, differing addresses. The seed changes with both size and lane.
      const size_t skew = 1 + static_cast<size_t>(i) % 7;
      buffers.push_back(RandomBytes(
          size + skew, static_cast<uint32_t>(size * 31 + i * 7 + 1)));
      data.push_back(buffers.back().data() + skew);
    }
    MultiHasher hasher(GetParam(), lanes);
    ASSERT_EQ(hasher.lanes(), lanes);
    size_t done = 0;
    // For size 0 the loop never runs, and Final alone must give the empty digest. The last step is
    // clamped: steps {64} on 300001 bytes end with 33 bytes after 4687 full steps.
    for (size_t s = 0; done < size; ++s) {
      size_t step = steps.empty() ? size : steps[s % steps.size()];
      step = std::min(step, size - done);
      std::vector<const uint8_t*> at;
      for (const uint8_t* d : data) at.push_back(d + done);
      ASSERT_TRUE(hasher.Update(at.data(), step));
      done += step;
    }
    std::vector<Digest> got(static_cast<size_t>(lanes));
    ASSERT_TRUE(hasher.Final(got.data()));
    for (int i = 0; i < lanes; ++i) {
      EXPECT_EQ(got[static_cast<size_t>(i)],
                Evp(data[static_cast<size_t>(i)], size))
          << KernelName(GetParam()) << " lanes " << lanes << " size " << size
          << " lane " << i;
    }
  }
};

TEST_P(MultiHasherTest, EqualsOpenSslForEdgeLengths) {
  // The lane counts are 16, 9 and 1 for AVX-512 and 8, 5 and 1 for AVX2, so a vector with fewer
  // messages than its width must still give correct digests.
  const int full = KernelLanes(GetParam());
  // Every lane count class: all lanes, some, and one (a single message
  // goes to one stream).
  for (int lanes : {full, std::max(full / 2 + 1, 1), 1}) {
    // Empty; below, at and around the one-block padding limit (55/56) and
    // the block size; a chunk and one byte less.
    for (size_t size :
         {size_t{0}, size_t{1}, size_t{55}, size_t{56}, size_t{63}, size_t{64},
          size_t{65}, size_t{1048575}, size_t{1048576}}) {
      Check(lanes, size, {});
    }
  }
}

TEST_P(MultiHasherTest, SameDigestsWhateverTheUpdateSteps) {
  const int full = KernelLanes(GetParam());
  struct Case {
    std::vector<size_t> steps;
    const char* why;
  } cases[] = {
      {{1}, "byte by byte: every block assembled from pieces"},
      {{63, 1, 65, 64}, "steps across block edges"},
      {{64}, "whole blocks"},
      {{65536}, "the engine's segment size"},
      {{7, 4096, 100000, 33}, "mixed sizes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    for (size_t size : {size_t{0}, size_t{55}, size_t{64}, size_t{300001}}) {
      // Byte-by-byte steps skip the 300001-byte message, which would take that many Update calls
      // per check.
      if (c.steps == std::vector<size_t>{1} && size > 1000) continue;
      Check(full, size, c.steps);
      // Also a partial vector: 13 lanes for AVX-512, 5 for AVX2, and 1 for the OpenSSL kernel.
      Check(std::max(full - 3, 1), size, c.steps);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, MultiHasherTest,
                         ::testing::Values(Kernel::kAvx512, Kernel::kAvx2,
                                           Kernel::kOneStream),
                         KernelTestName);

TEST(KernelTest, BestKernelIsAvailableAndNamed) {
  const Kernel best = BestKernel();
  EXPECT_NE(best, Kernel::kAuto);
  EXPECT_TRUE(KernelAvailable(best));
  EXPECT_EQ(ResolveKernel(Kernel::kAuto), best);
  EXPECT_STREQ(KernelName(Kernel::kAuto), KernelName(best));
  EXPECT_EQ(KernelLanes(Kernel::kAvx512), 16);
  EXPECT_EQ(KernelLanes(Kernel::kAvx2), 8);
  EXPECT_EQ(KernelLanes(Kernel::kOneStream), 1);
#if !defined(TOLVEX_SHA256_SIMD)
  // Without the SIMD build, only the OpenSSL kernel can be the best.
  EXPECT_EQ(best, Kernel::kOneStream);
#endif
}

}  // namespace
}  // namespace tolvex::sha256

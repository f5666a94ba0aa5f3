#ifndef TOLVEX_SHA256_MULTI_HASHER_H_
#define TOLVEX_SHA256_MULTI_HASHER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sha256/hasher.h"

namespace tolvex::sha256 {

// How several equal-length messages are hashed at once: one SIMD lane per
// message, or OpenSSL's one stream per message.
enum class Kernel {
  kAuto,       // the fastest the CPU has (BestKernel)
  kOneStream,  // OpenSSL EVP, one message at a time
  kAvx2,       // 8 lanes
  kAvx512,     // 16 lanes
};

// The messages a kernel hashes at once: 16, 8, or 1 for one stream; kAuto
// stands for BestKernel().
int KernelLanes(Kernel kernel);
// "avx512", "avx2" or "openssl"; kAuto stands for BestKernel().
const char* KernelName(Kernel kernel);
// Whether this build and this CPU can run kernel (kOneStream and kAuto
// always can).
bool KernelAvailable(Kernel kernel);
// The fastest kernel of this CPU: AVX-512 (F, BW, VL) where present, else
// AVX2 where the CPU lacks the SHA instructions, else one stream. Other
// architectures than x86-64 always get one stream.
Kernel BestKernel();
// kernel, or BestKernel() for kAuto.
Kernel ResolveKernel(Kernel kernel);

// SHA-256 of up to KernelLanes(kernel) messages of equal length at once,
// fed in steps: each Update gives every lane the same number of bytes, so
// the lanes advance block by block together; any part of a block left over
// waits for the next Update. A single message goes to OpenSSL's one stream,
// faster than one lane of a vector. Not shared between threads.
class MultiHasher {
 public:
  // lanes messages (1 to KernelLanes(kernel)) on an available kernel.
  MultiHasher(Kernel kernel, int lanes);
  MultiHasher(const MultiHasher&) = delete;
  MultiHasher& operator=(const MultiHasher&) = delete;

  int lanes() const { return lanes_; }
  // Feeds n bytes to each lane, data[i] to lane i (any alignment); false
  // when OpenSSL fails.
  bool Update(const uint8_t* const* data, size_t n);
  // Pads and ends every lane and writes lane i's digest to out[i]; false
  // when OpenSSL fails. The hasher is spent afterwards.
  bool Final(Digest* out);

 private:
  using BlocksFn = void (*)(uint32_t* state, const uint8_t* const* data,
                            size_t blocks);
  static constexpr int kMaxLanes = 16;

  void Blocks(const uint8_t* const* data, size_t blocks);

  int lanes_;
  int width_ = 1;              // lanes of the vector kernel
  BlocksFn blocks_ = nullptr;  // null: one stream per lane
  std::vector<Hasher> streams_;
  alignas(64) uint32_t state_[8 * kMaxLanes];
  uint8_t pending_[kMaxLanes][64];  // the part of a block not yet hashed
  size_t pending_size_ = 0;
  uint64_t total_ = 0;  // bytes fed to each lane
};

}  // namespace tolvex::sha256

#endif  // TOLVEX_SHA256_MULTI_HASHER_H_

/*
 * Picks a SHA-256 kernel from the CPU's features and hashes up to 16 equal-length messages
 * together. The vector kernels keep every lane's state interleaved in state_, hash whole 64-byte
 * blocks, carry partial blocks in pending_ from one Update to the next, and pad all lanes at once
 * in Final. With one lane or the one-stream kernel, each message gets its own OpenSSL Hasher
 * instead.
 */
#include "sha256/multi_hasher.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "sha256/blocks.h"

namespace tolvex::sha256 {
namespace {

bool CpuHas([[maybe_unused]] Kernel kernel) {
#if defined(TOLVEX_SHA256_SIMD)
  __builtin_cpu_init();
  switch (kernel) {
    case Kernel::kAvx512:
      return __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vl");
    case Kernel::kAvx2:
      return __builtin_cpu_supports("avx2");
    default:
      return true;
  }
#else
  // Without the SIMD build only the OpenSSL kernel exists.
  return kernel == Kernel::kOneStream || kernel == Kernel::kAuto;
#endif
}

bool CpuHasShaInstructions() {
#if defined(TOLVEX_SHA256_SIMD)
  // CPUID leaf 7, EBX bit 29 (SHA extensions): asked directly, since not
  // every compiler's __builtin_cpu_supports knows "sha".
  unsigned int a = 0, b = 0, c = 0, d = 0;
  // A zero return means leaf 7 is not supported, so there are no SHA extensions.
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return (b & (1u << 29)) != 0;
#else
  return false;
#endif
}

// Most significant byte first: 0x01020304 becomes 01 02 03 04, the byte order of SHA-256 digest
// words.
void StoreBigEndian(uint32_t v, uint8_t* out) {
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}

}  // namespace

Kernel BestKernel() {
  // One vector of 16 lanes outruns the SHA instructions' one stream about
  // twofold; 8 lanes of AVX2 without a rotate instruction do not.
  static const Kernel best = [] {
    if (CpuHas(Kernel::kAvx512)) return Kernel::kAvx512;
    if (CpuHas(Kernel::kAvx2) && !CpuHasShaInstructions()) return Kernel::kAvx2;
    return Kernel::kOneStream;
  }();
  return best;
}

Kernel ResolveKernel(Kernel kernel) {
  return kernel == Kernel::kAuto ? BestKernel() : kernel;
}

int KernelLanes(Kernel kernel) {
  switch (ResolveKernel(kernel)) {
    case Kernel::kAvx512:
      return 16;
    case Kernel::kAvx2:
      return 8;
    default:
      return 1;
  }
}

const char* KernelName(Kernel kernel) {
  switch (ResolveKernel(kernel)) {
    case Kernel::kAvx512:
      return "avx512";
    case Kernel::kAvx2:
      return "avx2";
    default:
      return "openssl";
  }
}

bool KernelAvailable(Kernel kernel) { return CpuHas(kernel); }

MultiHasher::MultiHasher(Kernel kernel, int lanes) : lanes_(lanes) {
  kernel = ResolveKernel(kernel);
#if defined(TOLVEX_SHA256_SIMD)
  // A vector kernel is used only for two or more lanes. A single lane, or a kernel this build
  // lacks, leaves blocks_ null and falls back to streams_.
  if (lanes > 1 && kernel == Kernel::kAvx512) {
    blocks_ = Sha256BlocksAvx512;
    width_ = 16;
  } else if (lanes > 1 && kernel == Kernel::kAvx2) {
    blocks_ = Sha256BlocksAvx2;
    width_ = 8;
  }
#endif
  if (blocks_ == nullptr) {
    streams_.resize(static_cast<size_t>(lanes));
    return;
  }
  // The states are interleaved: word j of lane i is at state_[j * width_ + i], so the kernel loads
  // word j of every lane at once. Lanes past lanes_ are set up too.
  for (int j = 0; j < 8; ++j) {
    std::fill_n(state_ + j * width_, width_, kSha256Init[j]);
  }
}

void MultiHasher::Blocks(const uint8_t* const* data, size_t blocks) {
  // Lanes beyond the messages hash the first message again; their state is
  // never read.
  const uint8_t* lane[kMaxLanes];
  for (int i = 0; i < width_; ++i) lane[i] = data[i < lanes_ ? i : 0];
  blocks_(state_, lane, blocks);
}

bool MultiHasher::Update(const uint8_t* const* data, size_t n) {
  if (blocks_ == nullptr) {
    for (int i = 0; i < lanes_; ++i) {
      if (!streams_[static_cast<size_t>(i)].Update(data[i], n)) return false;
    }
    return true;
  }
  total_ += n;
  size_t done = 0;
  // A partial block is topped up first. With 60 bytes pending and n = 70, 4 bytes complete the
  // pending block, one whole block is hashed straight from data, and 2 bytes stay pending.
  if (pending_size_ > 0) {
    done = std::min(n, kBlockSize - pending_size_);
    for (int i = 0; i < lanes_; ++i) {
      std::memcpy(pending_[i] + pending_size_, data[i], done);
    }
    pending_size_ += done;
    if (pending_size_ < kBlockSize) return true;
    const uint8_t* lane[kMaxLanes];
    for (int i = 0; i < lanes_; ++i) lane[i] = pending_[i];
    Blocks(lane, 1);
    pending_size_ = 0;
  }
  const size_t blocks = (n - done) / kBlockSize;
  if (blocks > 0) {
    const uint8_t* lane[kMaxLanes];
    for (int i = 0; i < lanes_; ++i) lane[i] = data[i] + done;
    Blocks(lane, blocks);
    done += blocks * kBlockSize;
  }
  // After every call, pending_size_ is below kBlockSize.
  pending_size_ = n - done;
  for (int i = 0; i < lanes_; ++i) {
    std::memcpy(pending_[i], data[i] + done, pending_size_);
  }
  return true;
}

bool MultiHasher::Final(Digest* out) {
  if (blocks_ == nullptr) {
    for (int i = 0; i < lanes_; ++i) {
      if (!streams_[static_cast<size_t>(i)].Final(out[i])) return false;
    }
    return true;
  }
  // The standard padding: 0x80, zeros, and the length in bits, big-endian,
  // in the last 8 bytes of the last block.
  uint8_t last[kMaxLanes][2 * kBlockSize];
  // The 0x80 byte and the 8-byte length must fit after the pending bytes: 55 pending bytes make
  // exactly one block, 56 need a second.
  const size_t blocks = pending_size_ + 1 + 8 <= kBlockSize ? 1 : 2;
  const size_t end = blocks * kBlockSize;
  const uint64_t bits = total_ * 8;
  const uint8_t* lane[kMaxLanes];
  for (int i = 0; i < lanes_; ++i) {
    std::memcpy(last[i], pending_[i], pending_size_);
    last[i][pending_size_] = 0x80;
    std::memset(last[i] + pending_size_ + 1, 0, end - pending_size_ - 1);
    for (int b = 0; b < 8; ++b) {
      // Byte end-1 gets the lowest byte of the bit count and end-8 the highest.
      last[i][end - 1 - b] = static_cast<uint8_t>(bits >> (8 * b));
    }
    lane[i] = last[i];
  }
  Blocks(lane, blocks);
  for (int i = 0; i < lanes_; ++i) {
    for (int j = 0; j < 8; ++j) {
      StoreBigEndian(state_[j * width_ + i], out[i].data() + 4 * j);
    }
  }
  return true;
}

}  // namespace tolvex::sha256

// Compiled for every x86-64 CPU: only the functions marked with the target
// attribute use AVX2, and they run only after the CPU was checked. No header
// besides the intrinsics is included, so no inline function of a library can
// be emitted here with AVX2 instructions.
#include "sha256/blocks.h"

#if defined(TOLVEX_SHA256_SIMD)
#include <immintrin.h>

#define TOLVEX_AVX2 __attribute__((target("avx2")))
#define TOLVEX_AVX2_INLINE TOLVEX_AVX2 __attribute__((always_inline)) inline

namespace tolvex::sha256 {
namespace {

using V = __m256i;

// AVX2 has no rotate: two shifts and an or.
template <int N>
TOLVEX_AVX2_INLINE V Ror(V x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, N), _mm256_slli_epi32(x, 32 - N));
}
TOLVEX_AVX2_INLINE V Add(V a, V b) { return _mm256_add_epi32(a, b); }
TOLVEX_AVX2_INLINE V Xor3(V a, V b, V c) {
  return _mm256_xor_si256(_mm256_xor_si256(a, b), c);
}
// e ? f : g, bit by bit.
TOLVEX_AVX2_INLINE V Ch(V e, V f, V g) {
  return _mm256_xor_si256(_mm256_and_si256(_mm256_xor_si256(f, g), e), g);
}
// The majority of a, b and c, bit by bit.
TOLVEX_AVX2_INLINE V Maj(V a, V b, V c) {
  return _mm256_or_si256(_mm256_and_si256(a, b),
                         _mm256_and_si256(c, _mm256_or_si256(a, b)));
}
TOLVEX_AVX2_INLINE V BigSigma0(V a) {
  return Xor3(Ror<2>(a), Ror<13>(a), Ror<22>(a));
}
TOLVEX_AVX2_INLINE V BigSigma1(V e) {
  return Xor3(Ror<6>(e), Ror<11>(e), Ror<25>(e));
}
TOLVEX_AVX2_INLINE V SmallSigma0(V w) {
  return Xor3(Ror<7>(w), Ror<18>(w), _mm256_srli_epi32(w, 3));
}
TOLVEX_AVX2_INLINE V SmallSigma1(V w) {
  return Xor3(Ror<17>(w), Ror<19>(w), _mm256_srli_epi32(w, 10));
}

// Loads one block of each of the 8 lanes at offset and turns the rows of 16
// big-endian words into 16 vectors, w[j] holding word j of every lane.
TOLVEX_AVX2_INLINE void LoadWords(const uint8_t* const* data, size_t offset,
                                  V* w) {
  const V swap =
      _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3,
                       2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
#pragma GCC unroll 16
  for (int half = 0; half < 2; ++half) {
    V r[8];
#pragma GCC unroll 16
    for (int i = 0; i < 8; ++i) {
      r[i] = _mm256_shuffle_epi8(
          _mm256_loadu_si256(
              reinterpret_cast<const __m256i*>(data[i] + offset + 32 * half)),
          swap);
    }
    V a[8];
#pragma GCC unroll 16
    for (int i = 0; i < 8; i += 2) {
      a[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
      a[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
    }
    // b[4q + m] holds, in 128-bit lane p, word 4p + m of rows 4q to 4q + 3.
    V b[8];
#pragma GCC unroll 16
    for (int q = 0; q < 2; ++q) {
      b[4 * q + 0] = _mm256_unpacklo_epi64(a[4 * q], a[4 * q + 2]);
      b[4 * q + 1] = _mm256_unpackhi_epi64(a[4 * q], a[4 * q + 2]);
      b[4 * q + 2] = _mm256_unpacklo_epi64(a[4 * q + 1], a[4 * q + 3]);
      b[4 * q + 3] = _mm256_unpackhi_epi64(a[4 * q + 1], a[4 * q + 3]);
    }
#pragma GCC unroll 16
    for (int m = 0; m < 4; ++m) {
      w[8 * half + m] = _mm256_permute2x128_si256(b[m], b[4 + m], 0x20);
      w[8 * half + 4 + m] = _mm256_permute2x128_si256(b[m], b[4 + m], 0x31);
    }
  }
}

}  // namespace

#define TOLVEX_ROUND(a, b, c, d, e, f, g, h, i)                                \
  do {                                                                         \
    V t1 =                                                                     \
        Add(Add(h, BigSigma1(e)),                                              \
            Add(Ch(e, f, g),                                                   \
                Add(w[(i)&15], _mm256_set1_epi32(static_cast<int>(k[(i)]))))); \
    d = Add(d, t1);                                                            \
    h = Add(t1, Add(BigSigma0(a), Maj(a, b, c)));                              \
  } while (0)

#define TOLVEX_SCHEDULE(i)                                      \
  w[(i)&15] = Add(Add(w[(i)&15], SmallSigma1(w[((i)-2) & 15])), \
                  Add(w[((i)-7) & 15], SmallSigma0(w[((i)-15) & 15])))

#define TOLVEX_EIGHT_ROUNDS(i)                   \
  TOLVEX_ROUND(a, b, c, d, e, f, g, h, (i) + 0); \
  TOLVEX_ROUND(h, a, b, c, d, e, f, g, (i) + 1); \
  TOLVEX_ROUND(g, h, a, b, c, d, e, f, (i) + 2); \
  TOLVEX_ROUND(f, g, h, a, b, c, d, e, (i) + 3); \
  TOLVEX_ROUND(e, f, g, h, a, b, c, d, (i) + 4); \
  TOLVEX_ROUND(d, e, f, g, h, a, b, c, (i) + 5); \
  TOLVEX_ROUND(c, d, e, f, g, h, a, b, (i) + 6); \
  TOLVEX_ROUND(b, c, d, e, f, g, h, a, (i) + 7)

#define TOLVEX_EIGHT_SCHEDULED_ROUNDS(i)         \
  TOLVEX_SCHEDULE((i) + 0);                      \
  TOLVEX_ROUND(a, b, c, d, e, f, g, h, (i) + 0); \
  TOLVEX_SCHEDULE((i) + 1);                      \
  TOLVEX_ROUND(h, a, b, c, d, e, f, g, (i) + 1); \
  TOLVEX_SCHEDULE((i) + 2);                      \
  TOLVEX_ROUND(g, h, a, b, c, d, e, f, (i) + 2); \
  TOLVEX_SCHEDULE((i) + 3);                      \
  TOLVEX_ROUND(f, g, h, a, b, c, d, e, (i) + 3); \
  TOLVEX_SCHEDULE((i) + 4);                      \
  TOLVEX_ROUND(e, f, g, h, a, b, c, d, (i) + 4); \
  TOLVEX_SCHEDULE((i) + 5);                      \
  TOLVEX_ROUND(d, e, f, g, h, a, b, c, (i) + 5); \
  TOLVEX_SCHEDULE((i) + 6);                      \
  TOLVEX_ROUND(c, d, e, f, g, h, a, b, (i) + 6); \
  TOLVEX_SCHEDULE((i) + 7);                      \
  TOLVEX_ROUND(b, c, d, e, f, g, h, a, (i) + 7)

TOLVEX_AVX2 void Sha256BlocksAvx2(uint32_t* state, const uint8_t* const* data,
                                  size_t blocks) {
  const uint32_t* k = kSha256K;
  // As in the AVX-512 kernel: the constants' values hidden, each add takes
  // its constant from memory instead of a broadcast of its own.
  asm("" : "+r"(k));
  V s[8];
  for (int j = 0; j < 8; ++j) {
    s[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state + 8 * j));
  }
  for (size_t n = 0; n < blocks; ++n) {
    V w[16];
    LoadWords(data, n * kBlockSize, w);
    V a = s[0], b = s[1], c = s[2], d = s[3];
    V e = s[4], f = s[5], g = s[6], h = s[7];
    TOLVEX_EIGHT_ROUNDS(0);
    TOLVEX_EIGHT_ROUNDS(8);
    TOLVEX_EIGHT_SCHEDULED_ROUNDS(16);
    TOLVEX_EIGHT_SCHEDULED_ROUNDS(24);
    TOLVEX_EIGHT_SCHEDULED_ROUNDS(32);
    TOLVEX_EIGHT_SCHEDULED_ROUNDS(40);
    TOLVEX_EIGHT_SCHEDULED_ROUNDS(48);
    TOLVEX_EIGHT_SCHEDULED_ROUNDS(56);
    s[0] = Add(s[0], a);
    s[1] = Add(s[1], b);
    s[2] = Add(s[2], c);
    s[3] = Add(s[3], d);
    s[4] = Add(s[4], e);
    s[5] = Add(s[5], f);
    s[6] = Add(s[6], g);
    s[7] = Add(s[7], h);
  }
  for (int j = 0; j < 8; ++j) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(state + 8 * j), s[j]);
  }
}

#undef TOLVEX_EIGHT_SCHEDULED_ROUNDS
#undef TOLVEX_EIGHT_ROUNDS
#undef TOLVEX_SCHEDULE
#undef TOLVEX_ROUND

}  // namespace tolvex::sha256

#endif  // defined(TOLVEX_SHA256_SIMD)

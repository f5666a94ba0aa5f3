// Compiled for every x86-64 CPU: only the functions marked with the target
// attribute use AVX-512, and they run only after the CPU was checked. No
// header besides the intrinsics is included, so no inline function of a
// library can be emitted here with AVX-512 instructions.
#include "sha256/blocks.h"

#if defined(TOLVEX_SHA256_SIMD)
// GCC 12 warns about the deliberately undefined first operand inside its
// own AVX-512 intrinsics (fixed in GCC 13).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#define TOLVEX_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl")))
#define TOLVEX_AVX512_INLINE TOLVEX_AVX512 __attribute__((always_inline)) inline

namespace tolvex::sha256 {
namespace {

using V = __m512i;

template <int N>
TOLVEX_AVX512_INLINE V Ror(V x) {
  return _mm512_ror_epi32(x, N);
}
TOLVEX_AVX512_INLINE V Add(V a, V b) { return _mm512_add_epi32(a, b); }
TOLVEX_AVX512_INLINE V Xor3(V a, V b, V c) {
  return _mm512_ternarylogic_epi32(a, b, c, 0x96);
}
// e ? f : g, bit by bit.
TOLVEX_AVX512_INLINE V Ch(V e, V f, V g) {
  return _mm512_ternarylogic_epi32(e, f, g, 0xca);
}
// The majority of a, b and c, bit by bit.
TOLVEX_AVX512_INLINE V Maj(V a, V b, V c) {
  return _mm512_ternarylogic_epi32(a, b, c, 0xe8);
}
TOLVEX_AVX512_INLINE V BigSigma0(V a) {
  return Xor3(Ror<2>(a), Ror<13>(a), Ror<22>(a));
}
TOLVEX_AVX512_INLINE V BigSigma1(V e) {
  return Xor3(Ror<6>(e), Ror<11>(e), Ror<25>(e));
}
TOLVEX_AVX512_INLINE V SmallSigma0(V w) {
  return Xor3(Ror<7>(w), Ror<18>(w), _mm512_srli_epi32(w, 3));
}
TOLVEX_AVX512_INLINE V SmallSigma1(V w) {
  return Xor3(Ror<17>(w), Ror<19>(w), _mm512_srli_epi32(w, 10));
}

// Loads one block of each of the 16 lanes at offset and turns the 16 rows
// of 16 big-endian words into 16 vectors, w[j] holding word j of every lane.
TOLVEX_AVX512_INLINE void LoadWords(const uint8_t* const* data, size_t offset,
                                    V* w) {
  const V swap =
      _mm512_set4_epi32(0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203);
  V r[16];
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) {
    r[i] = _mm512_shuffle_epi8(_mm512_loadu_si512(data[i] + offset), swap);
  }
  V a[16];
#pragma GCC unroll 16
  for (int i = 0; i < 16; i += 2) {
    a[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
    a[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
  }
  // b[4q + m] holds, in 128-bit lane p, word 4p + m of rows 4q to 4q + 3.
  V b[16];
#pragma GCC unroll 16
  for (int q = 0; q < 4; ++q) {
    b[4 * q + 0] = _mm512_unpacklo_epi64(a[4 * q], a[4 * q + 2]);
    b[4 * q + 1] = _mm512_unpackhi_epi64(a[4 * q], a[4 * q + 2]);
    b[4 * q + 2] = _mm512_unpacklo_epi64(a[4 * q + 1], a[4 * q + 3]);
    b[4 * q + 3] = _mm512_unpackhi_epi64(a[4 * q + 1], a[4 * q + 3]);
  }
#pragma GCC unroll 16
  for (int m = 0; m < 4; ++m) {
    V c0 = _mm512_shuffle_i32x4(b[m], b[4 + m], 0x88);
    V c1 = _mm512_shuffle_i32x4(b[m], b[4 + m], 0xdd);
    V c2 = _mm512_shuffle_i32x4(b[8 + m], b[12 + m], 0x88);
    V c3 = _mm512_shuffle_i32x4(b[8 + m], b[12 + m], 0xdd);
    w[m] = _mm512_shuffle_i32x4(c0, c2, 0x88);
    w[8 + m] = _mm512_shuffle_i32x4(c0, c2, 0xdd);
    w[4 + m] = _mm512_shuffle_i32x4(c1, c3, 0x88);
    w[12 + m] = _mm512_shuffle_i32x4(c1, c3, 0xdd);
  }
}

}  // namespace

#define TOLVEX_ROUND(a, b, c, d, e, f, g, h, i)                                \
  do {                                                                         \
    V t1 =                                                                     \
        Add(Add(h, BigSigma1(e)),                                              \
            Add(Ch(e, f, g),                                                   \
                Add(w[(i)&15], _mm512_set1_epi32(static_cast<int>(k[(i)]))))); \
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

TOLVEX_AVX512 void Sha256BlocksAvx512(uint32_t* state,
                                      const uint8_t* const* data,
                                      size_t blocks) {
  const uint32_t* k = kSha256K;
  // Hides the constants' values from the compiler: known, each would be
  // broadcast from a register, a vector instruction of its own; unknown,
  // the add takes it from memory in the same instruction.
  asm("" : "+r"(k));
  // The working variables stay in registers from block to block; the state
  // they started the block from waits in memory, leaving the registers to
  // the message words.
  V a = _mm512_loadu_si512(state + 0), b = _mm512_loadu_si512(state + 16);
  V c = _mm512_loadu_si512(state + 32), d = _mm512_loadu_si512(state + 48);
  V e = _mm512_loadu_si512(state + 64), f = _mm512_loadu_si512(state + 80);
  V g = _mm512_loadu_si512(state + 96), h = _mm512_loadu_si512(state + 112);
  for (size_t n = 0; n < blocks; ++n) {
    V w[16];
    LoadWords(data, n * kBlockSize, w);
    TOLVEX_EIGHT_ROUNDS(0);
    TOLVEX_EIGHT_ROUNDS(8);
    TOLVEX_EIGHT_SCHEDULED_ROUNDS(16);
    TOLVEX_EIGHT_SCHEDULED_ROUNDS(24);
    TOLVEX_EIGHT_SCHEDULED_ROUNDS(32);
    TOLVEX_EIGHT_SCHEDULED_ROUNDS(40);
    TOLVEX_EIGHT_SCHEDULED_ROUNDS(48);
    TOLVEX_EIGHT_SCHEDULED_ROUNDS(56);
    a = Add(a, _mm512_loadu_si512(state + 0));
    b = Add(b, _mm512_loadu_si512(state + 16));
    c = Add(c, _mm512_loadu_si512(state + 32));
    d = Add(d, _mm512_loadu_si512(state + 48));
    e = Add(e, _mm512_loadu_si512(state + 64));
    f = Add(f, _mm512_loadu_si512(state + 80));
    g = Add(g, _mm512_loadu_si512(state + 96));
    h = Add(h, _mm512_loadu_si512(state + 112));
    _mm512_storeu_si512(state + 0, a);
    _mm512_storeu_si512(state + 16, b);
    _mm512_storeu_si512(state + 32, c);
    _mm512_storeu_si512(state + 48, d);
    _mm512_storeu_si512(state + 64, e);
    _mm512_storeu_si512(state + 80, f);
    _mm512_storeu_si512(state + 96, g);
    _mm512_storeu_si512(state + 112, h);
  }
}

#undef TOLVEX_EIGHT_SCHEDULED_ROUNDS
#undef TOLVEX_EIGHT_ROUNDS
#undef TOLVEX_SCHEDULE
#undef TOLVEX_ROUND

}  // namespace tolvex::sha256

#pragma GCC diagnostic pop

#endif  // defined(TOLVEX_SHA256_SIMD)

/*
 * Validates and decodes single UTF-8 sequences. Utf8SequenceLength inspects the bytes at an index
 * and gives the length of a valid sequence, and Utf8Decode, called with a length obtained that
 * way, assembles the code point from the payload bits.
 */
#include "base/utf8.h"

namespace tolvex {

size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // cont checks the bound first, so a sequence cut off by the end of s gives 0 instead of reading
  // past it.
  auto cont = [&](size_t k) { return k < s.size() && (at(k) & 0xC0) == 0x80; };
  unsigned char c = at(i);
  if (c < 0x80) return 1;
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms of ASCII, and 0x80 to 0xBF are
  // continuation bytes; all of them reach the final return 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char c1 = at(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char c1 = at(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

char32_t Utf8Decode(std::string_view s, size_t i, size_t n) {
  auto at = [&](size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]));
  };
  switch (n) {
    case 1:
      return at(0);
    case 2:
      return ((at(0) & 0x1F) << 6) | (at(1) & 0x3F);
    case 3:
      return ((at(0) & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F);
    // Any n other than 1, 2 or 3 is decoded as four bytes; for example F0 9F 98 80 gives 0x1F600.
    default:
      return ((at(0) & 0x07) << 18) | ((at(1) & 0x3F) << 12) |
             ((at(2) & 0x3F) << 6) | (at(3) & 0x3F);
  }
}

}  // namespace tolvex

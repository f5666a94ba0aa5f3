#include "flags/quote.h"

#include <algorithm>
#include <cstdint>

#include "flags/printable_table.h"

namespace tolvex::flags {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the given number of hex digits, most significant first, so value 0x7F with 2 digits gives
// "7f".
void AppendHex(std::string* out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out->push_back(kHex[(value >> shift) & 0xF]);
  }
}

// Decodes one UTF-8 sequence at the start of s. Gives the code point and its
// length, or length 0 when the first byte does not start a valid sequence
// (overlong forms, surrogates and values past U+10FFFF are not valid).
struct Decoded {
  char32_t rune;
  size_t length;
};

Decoded DecodeRune(std::string_view s) {
  auto at = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t b0 = at(0);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  // The narrowed second-byte ranges reject overlong three- and four-byte forms (after E0 and F0),
  // surrogates (after ED) and values past U+10FFFF (after F4). Lead bytes C0 and C1 are already
  // excluded because the two-byte range starts at C2.
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t r;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 0};
  }
  // A truncated sequence counts as invalid. For "\xe2\x82x", Quote escapes \xe2, then \x82, then
  // keeps x.
  if (s.size() < n) return {0, 0};
  if (at(1) < lo || at(1) > hi) return {0, 0};
  for (size_t i = 1; i < n; ++i) {
    // The second byte was checked against its narrowed range above, so only later continuation
    // bytes need the plain 80 to BF check.
    if (i > 1 && (at(i) < 0x80 || at(i) > 0xBF)) return {0, 0};
    r = (r << 6) | (at(i) & 0x3F);
  }
  return {r, n};
}

}  // namespace

bool IsPrintable(char32_t c) {
  const CodePointRange* end = kPrintableRanges + kPrintableRangeCount;
  const CodePointRange* it = std::upper_bound(
      kPrintableRanges, end, c,
      [](char32_t v, const CodePointRange& r) { return v < r.lo; });
  // upper_bound finds the first range starting above c, so only the range just before it can
  // contain c. A value below the first range's start leaves it at the beginning and is not
  // printable.
  return it != kPrintableRanges && c <= (it - 1)->hi;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    Decoded d = DecodeRune(text);
    if (d.length == 0) {
      out += "\\x";
      AppendHex(&out, static_cast<uint8_t>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    char32_t r = d.rune;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintable(r)) {
      // Copies the original bytes of the sequence instead of re-encoding the code point.
      out.append(text.substr(0, d.length));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            AppendHex(&out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(&out, r, 4);
          } else {
            out += "\\U";
            AppendHex(&out, r, 8);
          }
      }
    }
    text.remove_prefix(d.length);
  }
  out.push_back('"');
  return out;
}

}  // namespace tolvex::flags

/*
 * Converts bytes to padded standard base64 and back. The encoder packs each three input bytes into
 * 24 bits and emits four 6-bit symbols, with one or two trailing bytes closed by "=" padding. The
 * decoder gathers four symbols per quantum through a 256-entry lookup table and skips CR and LF
 * wherever they stand. It treats "=" only as the end of the text, and it reports each failure with
 * the byte offset of the offending input.
 */
#include "base/base64.h"

#include <array>

namespace tolvex {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each byte maps to its 6-bit value, or to -1 when it is outside the alphabet, so one lookup both
// classifies and decodes a symbol.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
  return t;
}
constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

Status Illegal(size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

std::string Base64Encode(ByteView data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One or two bytes are left over. For "f" (0x66), v is 0x660000, which gives symbols 25 ('Z')
  // and 32 ('g'), then "==", so the result is "Zg==".
  size_t left = data.size() - i;
  if (left > 0) {
    uint32_t v = data[i] << 16;
    if (left == 2) v |= data[i + 1] << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(left == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

StatusOr<Bytes> Base64Decode(std::string_view text) {
  Bytes out;
  // This is only an estimate: line breaks and padding make the text longer than its data.
  out.reserve(text.size() / 4 * 3);
  size_t pos = 0;
  while (true) {
    // One quantum of four symbols; line breaks inside it do not count.
    uint32_t quantum[4] = {0, 0, 0, 0};
    int have = 0;
    while (have < 4) {
      if (pos == text.size()) {
        // The text ended on a quantum boundary, which is a success. Empty text yields empty bytes.
        if (have == 0) return out;
        // A quantum cut short: the offset is where its symbols began
        // counting back over the symbols it holds.
        return Illegal(pos - static_cast<size_t>(have));
      }
      char c = text[pos++];
      int8_t v = kDecode[static_cast<uint8_t>(c)];
      if (v >= 0) {
        quantum[have++] = static_cast<uint32_t>(v);
        continue;
      }
      if (IsLineBreak(c)) continue;
      // Padding may only follow two or three symbols. Any other byte that is neither a symbol nor
      // a line break fails at its own offset, so "Z===" fails at 1.
      if (c != '=' || have < 2) return Illegal(pos - 1);
      // Padding: "xx==" or "xxx=", then only line breaks may follow.
      if (have == 2) {
        while (pos < text.size() && IsLineBreak(text[pos])) ++pos;
        // The text ended before the second "=", so "Zg=" fails at offset 3.
        if (pos == text.size()) return Illegal(text.size());
        if (text[pos] != '=') return Illegal(pos - 1);
        ++pos;
      }
      while (pos < text.size() && IsLineBreak(text[pos])) ++pos;
      // Symbols after the padding fail at their offset, so "Zg==Zg==" fails at 4.
      if (pos < text.size()) return Illegal(pos);
      // The bits of the last symbol that do not fill a byte are dropped unchecked, so "Zh=="
      // decodes like "Zg==". Unused quantum slots stay zero from their initialisation.
      uint32_t v24 =
          (quantum[0] << 18) | (quantum[1] << 12) | (quantum[2] << 6);
      out.push_back(static_cast<uint8_t>(v24 >> 16));
      if (have == 3) out.push_back(static_cast<uint8_t>(v24 >> 8));
      return out;
    }
    // A full quantum of four symbols yields three bytes.
    uint32_t v24 = (quantum[0] << 18) | (quantum[1] << 12) | (quantum[2] << 6) |
                   quantum[3];
    out.push_back(static_cast<uint8_t>(v24 >> 16));
    out.push_back(static_cast<uint8_t>(v24 >> 8));
    out.push_back(static_cast<uint8_t>(v24));
  }
}

}  // namespace tolvex

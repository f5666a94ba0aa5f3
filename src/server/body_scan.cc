#include "server/body_scan.h"

#include <limits>

namespace tolvex::server {
namespace internal {

// out needs room for four bytes. Example: 0x4E2D takes the three-byte branch: E0|4 = E4, 80|(0x138
// & 0x3F) = B8, 80|0x2D = AD.
size_t EncodeUtf8(uint32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Reads exactly four characters; anything not a digit or lowercase letter is taken through the
// uppercase branch, so the caller must have checked them. Example: "00e9" gives 0xE9.
uint32_t Hex4(const char* p) {
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    char c = p[k];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<uint32_t>(c - 'a' + 10);
    } else {
      v |= static_cast<uint32_t>(c - 'A' + 10);
    }
  }
  return v;
}

}  // namespace internal

namespace {

// Bounds SkipValue's recursion, one level per nested object or array, so deep nesting fails
// instead of recursing without limit.
constexpr int kMaxDepth = 32;

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// A cursor over the body. Every method either consumes a well-formed token
// and returns true, or returns false.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' ||
                              s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  bool AtEnd() const { return i_ == s_.size(); }
  bool Peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool Eat(char c) {
    if (!Peek(c)) return false;
    ++i_;
    return true;
  }

  // A string token; *raw gets the text between the quotes.
  bool String(std::string_view* raw) {
    // *raw excludes the quotes and keeps escapes as written. Control bytes below 0x20 and unknown
    // escapes are rejected, and a string with no closing quote fails.
    if (!Eat('"')) return false;
    size_t start = i_;
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        *raw = s_.substr(start, i_ - start);
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        ++i_;
        continue;
      }
      if (i_ + 1 >= s_.size()) return false;
      char e = s_[i_ + 1];
      if (e == 'u') {
        if (i_ + 6 > s_.size()) return false;
        for (size_t k = i_ + 2; k < i_ + 6; ++k) {
          if (!IsHex(s_[k])) return false;
        }
        i_ += 6;
      } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' ||
                 e == 'n' || e == 'r' || e == 't') {
        i_ += 2;
      } else {
        return false;
      }
    }
    return false;
  }

  // A number token; *integer is set when it is an integer that fits 64 bits.
  bool Number(std::optional<int64_t>* integer) {
    // A leading 0 is taken alone, so in "01" only "0" is consumed and the caller must reject the
    // "1". A fraction or exponent still returns true, with *integer empty.
    size_t start = i_;
    bool negative = Eat('-');
    if (Eat('0')) {
    } else if (i_ < s_.size() && s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    } else {
      return false;
    }
    size_t int_end = i_;
    bool fraction = false;
    if (Eat('.')) {
      fraction = true;
      if (!Digits()) return false;
    }
    if (Peek('e') || Peek('E')) {
      fraction = true;
      ++i_;
      if (!Eat('+')) Eat('-');
      if (!Digits()) return false;
    }
    *integer = std::nullopt;
    if (fraction) return true;
    // Accumulate negatively so that INT64_MIN fits.
    int64_t v = 0;
    // Each step checks v*10 - d >= INT64_MIN before doing it; on overflow the number is accepted
    // with *integer empty.
    for (size_t k = start + (negative ? 1 : 0); k < int_end; ++k) {
      int d = s_[k] - '0';
      if (v < (std::numeric_limits<int64_t>::min() + d) / 10) return true;
      v = v * 10 - d;
    }
    if (!negative) {
      // 9223372036854775808 without a minus reaches INT64_MIN, which has no positive counterpart,
      // so it is not an integer here.
      if (v == std::numeric_limits<int64_t>::min()) return true;
      v = -v;
    }
    *integer = v;
    return true;
  }

  bool Literal(std::string_view word) {
    // substr clamps at the end, so a word cut short by the end of the body fails.
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // Any value, its contents not kept.
  bool SkipValue(int depth) {
    // Empty containers are accepted. After a comma a member or value must follow, so trailing
    // commas fail.
    if (depth > kMaxDepth) return false;
    SkipSpace();
    if (Peek('"')) {
      std::string_view ignored;
      return String(&ignored);
    }
    if (Peek('{') || Peek('[')) {
      char close = Peek('{') ? '}' : ']';
      bool object = close == '}';
      ++i_;
      SkipSpace();
      if (Eat(close)) return true;
      while (true) {
        if (object) {
          std::string_view ignored;
          SkipSpace();
          if (!String(&ignored)) return false;
          SkipSpace();
          if (!Eat(':')) return false;
        }
        if (!SkipValue(depth + 1)) return false;
        SkipSpace();
        if (Eat(close)) return true;
        if (!Eat(',')) return false;
      }
    }
    if (Peek('t')) return Literal("true");
    if (Peek('f')) return Literal("false");
    if (Peek('n')) return Literal("null");
    std::optional<int64_t> ignored;
    return Number(&ignored);
  }

 private:
  bool Digits() {
    size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

// Known members may be a string or null, and null leaves the field at its default. A known member
// given twice fails, and so does any text after the closing brace.
std::optional<RequestFields> ScanRequestBody(std::string_view body) {
  RequestFields f;
  struct Slot {
    std::string_view name;
    RawString* field;
  } slots[] = {
      {"package_info", &f.package_info}, {"trust_pid", &f.trust_pid},
      {"cert_number", &f.cert_number},   {"data", &f.data},
      {"chunk_data", &f.chunk_data},     {"p7_sign", &f.p7_sign},
  };
  bool seen[7] = {};
  bool tsa_seen = false;

  Scanner s(body);
  s.SkipSpace();
  if (!s.Eat('{')) return std::nullopt;
  s.SkipSpace();
  if (!s.Eat('}')) {
    while (true) {
      std::string_view raw_key;
      s.SkipSpace();
      if (!s.String(&raw_key)) return std::nullopt;
      s.SkipSpace();
      if (!s.Eat(':')) return std::nullopt;
      s.SkipSpace();
      // Member names of ours never need escapes; an escaped name is another
      // member.
      int slot = -1;
      // Names are compared raw, escapes included.
      for (int k = 0; k < 6; ++k) {
        if (slots[k].name == raw_key) slot = k;
      }
      if (slot >= 0) {
        if (seen[slot]) return std::nullopt;
        seen[slot] = true;
        if (s.Literal("null")) {
        } else {
          std::string_view value;
          if (!s.String(&value)) return std::nullopt;
          *slots[slot].field = RawString{value, true};
        }
      } else if (raw_key == "tsa_type") {
        if (tsa_seen) return std::nullopt;
        tsa_seen = true;
        if (!s.Literal("null")) {
          std::optional<int64_t> v;
          // "tsa_type" must be null or an integer that fits 64 bits; a fraction or exponent fails.
          if (!s.Number(&v) || !v) return std::nullopt;
          f.tsa_type = *v;
        }
      } else if (!s.SkipValue(1)) {
        return std::nullopt;
      }
      s.SkipSpace();
      if (s.Eat('}')) break;
      if (!s.Eat(',')) return std::nullopt;
    }
  }
  s.SkipSpace();
  if (!s.AtEnd()) return std::nullopt;
  return f;
}

std::string Unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  // Each decoded piece from ForEachUnescaped is appended in order.
  ForEachUnescaped(raw, [&](std::string_view piece) { out.append(piece); });
  return out;
}

}  // namespace tolvex::server

/*
 * Turns option texts into values. ParseInt64 strips one sign, and ParseMagnitude picks the base
 * from the prefix and accumulates digits with overflow checks. Underscore placement is checked on
 * the whole text only when an underscore appeared. The signed range is applied last, from the sign
 * and the magnitude. ParseBool accepts only fixed spellings.
 */
#include "flags/flag_values.h"

#include <limits>

namespace tolvex::flags {
namespace {

constexpr char kParseError[] = "parse error";
constexpr char kRangeError[] = "value out of range";

// Setting bit 0x20 lowers ASCII capital letters and leaves digits as they are, since digits
// already have that bit set. Callers only compare the result against letter ranges.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores separate digits: each one must follow a digit or a base prefix
// and be followed by a digit.
bool UnderscoresOk(std::string_view s) {
  bool hex = false;
  // last records what came before each character, so an underscore is accepted only right after a
  // digit or a prefix.
  char last = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  size_t i = 0;
  // The prefix counts as a digit, so "0x_ff" passes. A plain leading 0 is a digit anyway, so "0_7"
  // passes too.
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    last = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      last = '0';
    } else if (c == '_') {
      if (last != '0') return false;
      last = '_';
    } else {
      if (last == '_') return false;
      last = '!';
    }
  }
  return last != '_';
}

// The magnitude of an unsigned number text (no sign). Range errors win over
// a bad character further on, since digits are taken left to right.
StatusOr<uint64_t> ParseMagnitude(std::string_view s) {
  if (s.empty()) return Error(kParseError);
  std::string_view whole = s;
  unsigned base = 10;
  // Prefixes need at least 3 characters. "0x" therefore falls to the leading-0 octal case, and its
  // x then reads as digit 33, which fails the base check. "0" alone leaves s empty, which gives 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // For base 10 the cutoff is 1844674407370955162; any n at or above it would overflow when
  // multiplied by 10.
  const uint64_t cutoff = max / base + 1;  // smallest n with n * base > max
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a') + 10;
    } else {
      return Error(kParseError);
    }
    if (d >= base) return Error(kParseError);
    // Runs per digit before later characters are read. That is why "99999999999999999999x" reports
    // out of range rather than a parse error.
    if (n >= cutoff) return Error(kRangeError);
    n *= base;
    uint64_t next = n + d;
    // The multiplication cannot overflow after the cutoff check, but adding d still can, for
    // example at max/base*base plus a large digit.
    if (next < n) return Error(kRangeError);
    n = next;
  }
  // Checks the whole text, prefix included, so "0x_" and "_1" fail here.
  if (underscores && !UnderscoresOk(whole)) return Error(kParseError);
  return n;
}

}  // namespace

// Only one sign is taken. In "+-1" the "-1" left over fails in ParseMagnitude as a bad character.
StatusOr<int64_t> ParseInt64(std::string_view text) {
  if (text.empty()) return Error(kParseError);
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  StatusOr<uint64_t> magnitude = ParseMagnitude(text);
  if (!magnitude.ok()) return magnitude.status();
  // Positive values must stay below 2^63. A negative value may equal 2^63, and that returns the
  // minimum directly, because negating 2^63 as int64_t would overflow.
  const uint64_t limit = uint64_t{1} << 63;
  if (!negative) {
    if (*magnitude >= limit) return Error(kRangeError);
    return static_cast<int64_t>(*magnitude);
  }
  if (*magnitude > limit) return Error(kRangeError);
  if (*magnitude == limit) return std::numeric_limits<int64_t>::min();
  return -static_cast<int64_t>(*magnitude);
}

// Exact matches only, with no trimming and no other case mixes, so "tRUE" and "true " both fail.
StatusOr<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" ||
      text == "true" || text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" ||
      text == "false" || text == "False") {
    return false;
  }
  return Error(kParseError);
}

}  // namespace tolvex::flags

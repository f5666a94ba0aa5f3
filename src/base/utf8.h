#ifndef TOLVEX_BASE_UTF8_H_
#define TOLVEX_BASE_UTF8_H_

#include <cstddef>
#include <string_view>

namespace tolvex {

// The length (1 to 4) of the valid UTF-8 sequence that starts at s[i], or 0
// when the byte there starts none: overlong forms, surrogates, values above
// U+10FFFF and cut sequences are invalid. Requires i < s.size().
size_t Utf8SequenceLength(std::string_view s, size_t i);

// The code point of the valid sequence of length n at s[i].
char32_t Utf8Decode(std::string_view s, size_t i, size_t n);

}  // namespace tolvex

#endif  // TOLVEX_BASE_UTF8_H_

#ifndef TOLVEX_FLAGS_QUOTE_H_
#define TOLVEX_FLAGS_QUOTE_H_

#include <string>
#include <string_view>

namespace tolvex::flags {

// Whether the code point is printed as it is inside a quoted text: a letter,
// mark, number, punctuation, symbol or the ASCII space.
bool IsPrintable(char32_t c);

// The text in double quotes, as option messages show a value: a backslash
// before '"' and '\', \a \b \f \n \r \t \v for those controls, \xNN for other
// control bytes and bytes that are not valid UTF-8, \uNNNN or \UNNNNNNNN for
// other non-printable code points; printable UTF-8 is kept as it is.
std::string Quote(std::string_view text);

}  // namespace tolvex::flags

#endif  // TOLVEX_FLAGS_QUOTE_H_

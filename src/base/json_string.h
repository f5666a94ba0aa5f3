#ifndef TOLVEX_BASE_JSON_STRING_H_
#define TOLVEX_BASE_JSON_STRING_H_

#include <string>
#include <string_view>

// The one JSON string escaper, in the two forms whose bytes are contracts:
// the signing request's and the server's (audit lines, refusals).
namespace tolvex {

enum class JsonEscapes {
  // The request JSON: \n \r \t as such, other control characters and
  // '<' '>' '&' as \u00xx, U+2028 and U+2029 as \u2028 \u2029; DEL as is.
  kRequest,
  // The server's lines: every control character and DEL as \u00xx, the rest
  // as is.
  kServer,
};

// Appends value to out as a quoted JSON string escaped as escapes says: '"'
// and '\' escaped, and every byte that is no part of valid UTF-8 as \ufffd.
// Never fails.
void AppendJsonString(std::string* out, std::string_view value,
                      JsonEscapes escapes);

}  // namespace tolvex

#endif  // TOLVEX_BASE_JSON_STRING_H_

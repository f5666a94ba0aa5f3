#ifndef TOLVEX_PROTOCOL_REQUEST_JSON_H_
#define TOLVEX_PROTOCOL_REQUEST_JSON_H_

#include <string>
#include <string_view>

#include "protocol/records.h"

namespace tolvex::protocol {

// The JSON text of req: all seven members in declaration order, no white
// space, no final newline, integers in plain decimal.
std::string EncodeRequestJson(const PKCS7Req& req);

// Appends value as a quoted JSON string: '"' and '\' escaped, control
// characters as \n \r \t or \u00xx, '<' '>' '&' U+2028 U+2029 as \u escapes,
// and every byte that is not part of valid UTF-8 as \ufffd.
void AppendJsonString(std::string* out, std::string_view value);

}  // namespace tolvex::protocol

#endif  // TOLVEX_PROTOCOL_REQUEST_JSON_H_

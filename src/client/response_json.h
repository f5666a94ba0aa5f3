#ifndef TOLVEX_CLIENT_RESPONSE_JSON_H_
#define TOLVEX_CLIENT_RESPONSE_JSON_H_

#include <string_view>

#include "base/status.h"
#include "protocol/records.h"

namespace tolvex::client {

// Decodes an answer body into a PKCS7Resp after trimming Unicode white space
// from both ends; the text must hold exactly one JSON value. Member names
// match without regard to case, unknown members are ignored, null counts as
// absent, and a member of the wrong JSON type is an error; a missing "code"
// stays 0. Fails with a short decoding error text, "unexpected end of JSON
// input" for an empty body.
StatusOr<protocol::PKCS7Resp> DecodeResponseJson(std::string_view body);

// body without the Unicode white space at its ends.
std::string_view TrimUnicodeSpace(std::string_view body);

}  // namespace tolvex::client

#endif  // TOLVEX_CLIENT_RESPONSE_JSON_H_

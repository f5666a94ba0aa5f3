#ifndef TOLVEX_PROTOCOL_REQUEST_JSON_H_
#define TOLVEX_PROTOCOL_REQUEST_JSON_H_

#include <string>

#include "protocol/records.h"

namespace tolvex::protocol {

// The JSON text of req: all seven members in declaration order, no white
// space, no final newline, integers in plain decimal, strings escaped as
// JsonEscapes::kRequest (base/json_string.h) says.
std::string EncodeRequestJson(const PKCS7Req& req);

}  // namespace tolvex::protocol

#endif  // TOLVEX_PROTOCOL_REQUEST_JSON_H_

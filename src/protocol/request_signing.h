#ifndef TOLVEX_PROTOCOL_REQUEST_SIGNING_H_
#define TOLVEX_PROTOCOL_REQUEST_SIGNING_H_

#include <map>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "protocol/records.h"

// The request signature that authenticates a signing request: SM3 over the
// canonical text of the request parameters and the shared secret. The
// service side checks requests with the same functions.
namespace tolvex::protocol {

// The signed parameter set: one value per name, kept sorted by the byte
// values of the names.
using Params = std::map<std::string, std::string>;

// The 32-byte SM3 digest of data.
Bytes sm3Digest(ByteView data);

// The signed parameters of req sent by appid at timestamp (decimal Unix
// seconds): data, p7_sign, cert_number, X-Zyv-Appid, X-Zyv-Timestamp and
// tsa_type always; package_info, trust_pid and chunk_data when not empty.
Params SignedParams(const PKCS7Req& req, std::string_view appid,
                    std::string_view timestamp);

// value with A-Z a-z 0-9 "-" "_" "." "~" kept, a space as "+" and every
// other byte as "%XX" (upper-case hexadecimal).
std::string QueryEscape(std::string_view value);

// The pairs as escaped name "=" escaped value, in name order, joined by "&".
std::string CanonicalText(const Params& params);

// Standard padded base64 of sm3Digest(canonical "-" secret).
std::string RequestSignature(std::string_view canonical,
                             std::string_view secret);

}  // namespace tolvex::protocol

#endif  // TOLVEX_PROTOCOL_REQUEST_SIGNING_H_

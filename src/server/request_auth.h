#ifndef TOLVEX_SERVER_REQUEST_AUTH_H_
#define TOLVEX_SERVER_REQUEST_AUTH_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "server/body_scan.h"

// The service side of the request signature: the SM3 digest of the canonical
// text of the signed values and the shared secret, streamed by the protocol's
// canonicaliser from the body's values so that checking a request costs no
// copy of it.
namespace tolvex::server {

// The 32 bytes of a request signature header: standard padded base64 of 32
// bytes (44 characters); nullopt for anything else.
std::optional<Bytes> DecodeSignatureHeader(std::string_view header);

// The Unix time of a time-stamp header: decimal digits with an optional
// leading minus, at most 18 digits; nullopt for anything else.
std::optional<int64_t> ParseTimestamp(std::string_view header);

// SM3 of the canonical text of fields sent by appid at timestamp (the header
// texts as received), "-" and secret: the same 32 bytes the client encodes
// as its signature header.
Bytes ExpectedSignature(const RequestFields& fields, std::string_view appid,
                        std::string_view timestamp, std::string_view secret);

// True when a and b are equal, in time that depends on their lengths only.
bool SameBytes(ByteView a, ByteView b);

}  // namespace tolvex::server

#endif  // TOLVEX_SERVER_REQUEST_AUTH_H_

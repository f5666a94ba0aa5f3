#ifndef TOLVEX_BASE_BASE64_H_
#define TOLVEX_BASE_BASE64_H_

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/status.h"

namespace tolvex {

// Standard base64 (RFC 4648 alphabet) with "=" padding.
std::string Base64Encode(ByteView data);

// Decodes standard padded base64. Carriage returns and line feeds are
// skipped wherever they stand; padding is required where the length needs
// it. Fails with "illegal base64 data at input byte N", N the offset of the
// offending byte in text.
StatusOr<Bytes> Base64Decode(std::string_view text);

}  // namespace tolvex

#endif  // TOLVEX_BASE_BASE64_H_

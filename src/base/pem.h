#ifndef TOLVEX_BASE_PEM_H_
#define TOLVEX_BASE_PEM_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace tolvex {

// The decoded body of the first well-formed PEM block of text: a line
// "-----BEGIN LABEL-----", optional "Key: value" header lines, base64 body
// lines and a line "-----END LABEL-----" with the same label. Text before and
// after it is ignored; spaces, tabs, CR and LF inside the body are skipped; a
// block whose body is not valid base64 is passed over. No block: nullopt. An
// empty body gives an empty byte string.
std::optional<Bytes> DecodeFirstPemBlock(std::string_view text);

// data as one PEM block with this label, base64 lines of 64 characters, each
// line (the END line included) ending in "\n".
std::string EncodePem(std::string_view label, ByteView data);

}  // namespace tolvex

#endif  // TOLVEX_BASE_PEM_H_

#ifndef TOLVEX_SERVER_BODY_SCAN_H_
#define TOLVEX_SERVER_BODY_SCAN_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A single pass over a signing request body that finds the members the
// request signature covers without building a JSON document: the values are
// views into the body, their escapes undone only when a value is used.
namespace tolvex::server {

// One string member as it stands in the body: the text between the quotes,
// escapes still in place. present is false when the member is absent or null.
struct RawString {
  std::string_view raw;
  bool present = false;
};

// The members of a PKCS7Req that the server reads, as found in one body.
struct RequestFields {
  RawString package_info;
  RawString trust_pid;
  RawString cert_number;
  RawString data;
  RawString chunk_data;
  RawString p7_sign;
  int64_t tsa_type = 0;  // 0 when absent or null
};

// Scans body, which must be exactly one JSON object (white space around it
// allowed). Members of other names are skipped whatever their value (nesting
// up to 32 levels); a member of ours that is given twice, a string member
// that is no string, a tsa_type that is no integer of 64 bits, and any
// syntax error give nullopt. Allocates nothing; the views borrow body.
std::optional<RequestFields> ScanRequestBody(std::string_view body);

// Calls sink with the bytes of the JSON string text raw (escapes undone,
// \u escapes as UTF-8, a lone surrogate as U+FFFD), in pieces of at most
// 256 bytes. raw must have been accepted by ScanRequestBody.
template <typename Sink>
void ForEachUnescaped(std::string_view raw, Sink&& sink);

// The bytes of raw, unescaped, as one string.
std::string Unescape(std::string_view raw);

namespace internal {
// Writes the UTF-8 of code point cp into out (4 bytes room); the length.
size_t EncodeUtf8(uint32_t cp, char* out);
// The value of 4 hexadecimal digits at p (checked by the scanner).
uint32_t Hex4(const char* p);
}  // namespace internal

template <typename Sink>
void ForEachUnescaped(std::string_view raw, Sink&& sink) {
  char buf[264];
  size_t n = 0;
  auto flush = [&] {
    if (n > 0) sink(std::string_view(buf, n));
    n = 0;
  };
  for (size_t i = 0; i < raw.size();) {
    if (n >= 256) flush();
    char c = raw[i];
    if (c != '\\') {
      buf[n++] = c;
      ++i;
      continue;
    }
    char e = raw[i + 1];
    i += 2;
    switch (e) {
      case 'b':
        buf[n++] = '\b';
        break;
      case 'f':
        buf[n++] = '\f';
        break;
      case 'n':
        buf[n++] = '\n';
        break;
      case 'r':
        buf[n++] = '\r';
        break;
      case 't':
        buf[n++] = '\t';
        break;
      case 'u': {
        uint32_t cp = internal::Hex4(raw.data() + i);
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 6 <= raw.size() &&
            raw[i] == '\\' && raw[i + 1] == 'u') {
          uint32_t low = internal::Hex4(raw.data() + i + 2);
          if (low >= 0xDC00 && low < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
        n += internal::EncodeUtf8(cp, buf + n);
        break;
      }
      default:  // '"', '\\', '/'
        buf[n++] = e;
    }
  }
  flush();
}

}  // namespace tolvex::server

#endif  // TOLVEX_SERVER_BODY_SCAN_H_

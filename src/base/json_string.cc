#include "base/json_string.h"

#include "base/utf8.h"

namespace tolvex {
namespace {

void AppendU00(std::string* out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->append("\\u00");
  out->push_back(kHex[c >> 4]);
  out->push_back(kHex[c & 0xF]);
}

}  // namespace

void AppendJsonString(std::string* out, std::string_view value,
                      JsonEscapes escapes) {
  const bool request = escapes == JsonEscapes::kRequest;
  out->push_back('"');
  size_t i = 0;
  while (i < value.size()) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out->push_back('\\');
        out->push_back(static_cast<char>(c));
      } else if (request && c == '\n') {
        out->append("\\n");
      } else if (request && c == '\r') {
        out->append("\\r");
      } else if (request && c == '\t') {
        out->append("\\t");
      } else if (c < 0x20 || (!request && c == 0x7f) ||
                 // The request keeps '<', '>' and '&' out of its text so
                 // that it stays safe inside HTML as well.
                 (request && (c == '<' || c == '>' || c == '&'))) {
        AppendU00(out, c);
      } else {
        out->push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    // A length of 0 means no valid sequence starts at i. Only that byte is replaced and the scan
    // resumes at the next one, so "\xFF\xC3(" gives two replacements and then "(".
    size_t n = Utf8SequenceLength(value, i);
    if (n == 0) {
      out->append("\\ufffd");
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript; the request escapes them.
    char32_t cp = request ? Utf8Decode(value, i, n) : 0;
    if (cp == 0x2028) {
      out->append("\\u2028");
    } else if (cp == 0x2029) {
      out->append("\\u2029");
    } else {
      out->append(value.substr(i, n));
    }
    i += n;
  }
  out->push_back('"');
}

}  // namespace tolvex

#include "protocol/request_json.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/utf8.h"

namespace tolvex::protocol {

void AppendJsonString(std::string* out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t i = 0;
  while (i < value.size()) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out->append("\\\"");
          break;
        case '\\':
          out->append("\\\\");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        default:
          // '<', '>' and '&' are escaped so that the text stays safe inside
          // HTML as well.
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out->append("\\u00");
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 0xF]);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8SequenceLength(value, i);
    if (n == 0) {
      out->append("\\ufffd");
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript; they are escaped.
    char32_t cp = Utf8Decode(value, i, n);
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

std::string EncodeRequestJson(const PKCS7Req& req) {
  std::string out;
  out.reserve(160 + req.PackageInfo.size() + req.TrustPid.size() +
              req.CertNumber.size() + req.Data.size() + req.ChunkData.size() +
              req.P7Sign.size());
  out.append("{\"package_info\":");
  AppendJsonString(&out, req.PackageInfo);
  out.append(",\"trust_pid\":");
  AppendJsonString(&out, req.TrustPid);
  out.append(",\"cert_number\":");
  AppendJsonString(&out, req.CertNumber);
  out.append(",\"data\":");
  AppendJsonString(&out, req.Data);
  out.append(",\"chunk_data\":");
  AppendJsonString(&out, req.ChunkData);
  out.append(",\"p7_sign\":");
  AppendJsonString(&out, req.P7Sign);
  out.append(",\"tsa_type\":");
  out.append(std::to_string(req.TsaType));
  out.push_back('}');
  return out;
}

}  // namespace tolvex::protocol

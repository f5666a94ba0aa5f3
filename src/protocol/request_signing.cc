#include "protocol/request_signing.h"

#include <string>

#include "base/base64.h"
#include "base/sm3.h"

namespace tolvex::protocol {

Bytes sm3Digest(ByteView data) { return Sm3(data); }

Params SignedParams(const PKCS7Req& req, std::string_view appid,
                    std::string_view timestamp) {
  Params p;
  p["data"] = req.Data;
  p["p7_sign"] = req.P7Sign;
  p["cert_number"] = req.CertNumber;
  p["X-Zyv-Appid"] = std::string(appid);
  p["X-Zyv-Timestamp"] = std::string(timestamp);
  p["tsa_type"] = std::to_string(req.TsaType);
  if (!req.PackageInfo.empty()) p["package_info"] = req.PackageInfo;
  if (!req.TrustPid.empty()) p["trust_pid"] = req.TrustPid;
  if (!req.ChunkData.empty()) p["chunk_data"] = req.ChunkData;
  return p;
}

std::string QueryEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
        c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string CanonicalText(const Params& params) {
  // std::map orders std::string keys like memcmp, i.e. by unsigned byte
  // values, which is the order the service recomputes.
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(name);
    out.push_back('=');
    out += QueryEscape(value);
  }
  return out;
}

std::string RequestSignature(std::string_view canonical,
                             std::string_view secret) {
  std::string text;
  text.reserve(canonical.size() + 1 + secret.size());
  text.append(canonical);
  text.push_back('-');
  text.append(secret);
  return Base64Encode(sm3Digest(AsBytes(text)));
}

}  // namespace tolvex::protocol

/*
 * Writes a PKCS7Req as compact JSON by appending each fixed member name followed by its escaped
 * value.
 */
#include "protocol/request_json.h"

#include <string>

#include "base/json_string.h"

namespace tolvex::protocol {

std::string EncodeRequestJson(const PKCS7Req& req) {
  std::string out;
  // 160 covers the fixed names, quotes and a tsa_type number; escapes may still grow the string
  // past this.
  out.reserve(160 + req.PackageInfo.size() + req.TrustPid.size() +
              req.CertNumber.size() + req.Data.size() + req.ChunkData.size() +
              req.P7Sign.size());
  out.append("{\"package_info\":");
  AppendJsonString(&out, req.PackageInfo, JsonEscapes::kRequest);
  out.append(",\"trust_pid\":");
  AppendJsonString(&out, req.TrustPid, JsonEscapes::kRequest);
  out.append(",\"cert_number\":");
  AppendJsonString(&out, req.CertNumber, JsonEscapes::kRequest);
  out.append(",\"data\":");
  AppendJsonString(&out, req.Data, JsonEscapes::kRequest);
  out.append(",\"chunk_data\":");
  AppendJsonString(&out, req.ChunkData, JsonEscapes::kRequest);
  out.append(",\"p7_sign\":");
  AppendJsonString(&out, req.P7Sign, JsonEscapes::kRequest);
  out.append(",\"tsa_type\":");
  // std::to_string gives plain decimal with a leading minus sign for negatives, for example -1.
  out.append(std::to_string(req.TsaType));
  out.push_back('}');
  return out;
}

}  // namespace tolvex::protocol

// libFuzzer entry: a signing request as tolvex-sign-server reads it before
// it trusts it. The input, split at NUL bytes: appid, time-stamp and body.
// The one-pass scan of the body must never fail badly, and for every body it
// accepts, the request signature the server computes from the body's views
// must equal the one the client computes from the same values decoded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "fuzz/fuzz_support.h"
#include "protocol/records.h"
#include "protocol/request_signing.h"
#include "server/body_scan.h"
#include "server/request_auth.h"

namespace {

using namespace tolvex;  // NOLINT

constexpr char kSecret[] = "fuzz secret";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts = fuzz::SplitAtNul(
      std::string_view(reinterpret_cast<const char*>(data), size));
  parts.resize(3);
  const std::string& appid = parts[0];
  const std::string& timestamp = parts[1];
  std::optional<server::RequestFields> f = server::ScanRequestBody(parts[2]);
  (void)server::ParseTimestamp(timestamp);
  (void)server::DecodeSignatureHeader(appid);
  if (!f) return 0;
  protocol::PKCS7Req req;
  req.PackageInfo = server::Unescape(f->package_info.raw);
  req.TrustPid = server::Unescape(f->trust_pid.raw);
  req.CertNumber = server::Unescape(f->cert_number.raw);
  req.Data = server::Unescape(f->data.raw);
  req.ChunkData = server::Unescape(f->chunk_data.raw);
  req.P7Sign = server::Unescape(f->p7_sign.raw);
  req.TsaType = f->tsa_type;
  std::string client_side = protocol::RequestSignature(
      protocol::CanonicalText(req, appid, timestamp), kSecret);
  Bytes server_side = server::ExpectedSignature(*f, appid, timestamp, kSecret);
  if (Base64Encode(server_side) != client_side) std::abort();
  return 0;
}

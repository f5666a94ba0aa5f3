/*
 * Gives the client side of request signing. CanonicalText and QueryEscape drive the header's
 * templates with a sink that appends to a string. RequestSignature hashes the canonical text
 * joined to the secret and base64-encodes the digest.
 */
#include "protocol/request_signing.h"

#include <string>

#include "base/base64.h"
#include "base/sm3.h"

namespace tolvex::protocol {

Bytes sm3Digest(ByteView data) { return Sm3(data); }

// The result only views req's strings, appid and timestamp, so all of them must outlive it.
SignedValues SignedValuesOf(const PKCS7Req& req, std::string_view appid,
                            std::string_view timestamp) {
  SignedValues v;
  v.data = req.Data;
  v.p7_sign = req.P7Sign;
  v.cert_number = req.CertNumber;
  v.appid = appid;
  v.timestamp = timestamp;
  v.tsa_type = req.TsaType;
  v.package_info = req.PackageInfo;
  v.trust_pid = req.TrustPid;
  v.chunk_data = req.ChunkData;
  return v;
}

// Request strings are already raw bytes, so the unescape step hands each text over as one piece;
// an empty text adds nothing.
std::string CanonicalText(const PKCS7Req& req, std::string_view appid,
                          std::string_view timestamp) {
  std::string out;
  WriteCanonicalText(
      SignedValuesOf(req, appid, timestamp),
      [](std::string_view text, auto&& piece) { piece(text); },
      [&out](std::string_view piece) { out.append(piece); });
  return out;
}

// Flush is needed because the escaper keeps up to 768 bytes in its buffer before handing them on.
std::string QueryEscape(std::string_view value) {
  std::string out;
  auto append = [&out](std::string_view piece) { out.append(piece); };
  QueryEscaper<decltype(append)> escaper(append);
  escaper.Escape(value);
  escaper.Flush();
  return out;
}

std::string RequestSignature(std::string_view canonical,
                             std::string_view secret) {
  std::string text;
  // The exact final size: the canonical text, one "-" and the secret.
  text.reserve(canonical.size() + 1 + secret.size());
  text.append(canonical);
  text.push_back('-');
  text.append(secret);
  return Base64Encode(sm3Digest(AsBytes(text)));
}

}  // namespace tolvex::protocol

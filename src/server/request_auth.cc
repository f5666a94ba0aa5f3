/*
 * Parses the signature and time-stamp headers, recomputes the SM3 request signature from the
 * scanned body fields, the header texts and the shared secret, and compares signatures in time
 * that depends on length only.
 */
#include "server/request_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <string>

#include "base/base64.h"
#include "base/ossl.h"
#include "protocol/request_signing.h"

namespace tolvex::server {

std::optional<Bytes> DecodeSignatureHeader(std::string_view header) {
  // Padded base64 of 32 bytes is exactly 44 characters, so any other length is refused before
  // decoding.
  if (header.size() != 44) return std::nullopt;
  for (char c : header) {
    // Carriage returns and line feeds are refused here, whatever the decoder would do with them.
    if (c == '\r' || c == '\n') return std::nullopt;
  }
  StatusOr<Bytes> b = Base64Decode(header);
  if (!b.ok() || b->size() != 32) return std::nullopt;
  return *std::move(b);
}

std::optional<int64_t> ParseTimestamp(std::string_view header) {
  bool negative = !header.empty() && header[0] == '-';
  std::string_view digits = header.substr(negative ? 1 : 0);
  // At most 18 digits keeps v below 10^18, so v * 10 + digit can never overflow int64_t; "" and
  // "-" alone are refused.
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

Bytes ExpectedSignature(const RequestFields& f, std::string_view appid,
                        std::string_view timestamp, std::string_view secret) {
  UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx.get(), EVP_sm3(), nullptr);
  auto update = [&ctx](std::string_view bytes) {
    EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size());
  };
  protocol::SignedValues v;
  v.data = f.data.raw;
  v.p7_sign = f.p7_sign.raw;
  v.cert_number = f.cert_number.raw;
  v.appid = appid;
  v.timestamp = timestamp;
  v.tsa_type = f.tsa_type;
  v.package_info = f.package_info.raw;
  v.trust_pid = f.trust_pid.raw;
  v.chunk_data = f.chunk_data.raw;
  // The body's values are JSON string texts, unescaped on the way into the
  // digest: an empty text is an empty value, as the canonicaliser requires.
  protocol::WriteCanonicalText(
      v,
      [](std::string_view raw, auto&& piece) { ForEachUnescaped(raw, piece); },
      update);
  // The separator and the secret follow the canonical text, so the digest is that of text + "-" +
  // secret, as the client computes it.
  update("-");
  update(secret);
  Bytes out(32);
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
  // The length the digest reports is kept; for SM3 it is 32.
  out.resize(len);
  return out;
}

bool SameBytes(ByteView a, ByteView b) {
  return a.size() == b.size() &&
         CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tolvex::server

#include "server/request_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <string>

#include "base/base64.h"
#include "base/ossl.h"

namespace tolvex::server {
namespace {

// Feeds the canonical text to SM3, escaping values on the way (the client's
// QueryEscape: A-Z a-z 0-9 - _ . ~ kept, space as "+", the rest as %XX).
class CanonicalDigest {
 public:
  CanonicalDigest() : ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sm3(), nullptr);
  }

  void Pair(std::string_view name, auto&& feed_value) {
    if (!first_) Plain("&");
    first_ = false;
    Plain(name);  // the names need no escaping
    Plain("=");
    feed_value();
    Flush();
  }
  void Escaped(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : bytes) {
      if (n_ + 3 > sizeof buf_) Flush();
      unsigned char c = static_cast<unsigned char>(ch);
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
          (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
          c == '~') {
        buf_[n_++] = ch;
      } else if (c == ' ') {
        buf_[n_++] = '+';
      } else {
        buf_[n_++] = '%';
        buf_[n_++] = kHex[c >> 4];
        buf_[n_++] = kHex[c & 0xF];
      }
    }
  }
  void Plain(std::string_view bytes) {
    Flush();
    EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
  }
  Bytes Finish() {
    Flush();
    Bytes out(32);
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), out.data(), &len);
    out.resize(len);
    return out;
  }

 private:
  void Flush() {
    if (n_ > 0) EVP_DigestUpdate(ctx_.get(), buf_, n_);
    n_ = 0;
  }

  UniquePtr<EVP_MD_CTX> ctx_;
  char buf_[768];
  size_t n_ = 0;
  bool first_ = true;
};

}  // namespace

std::optional<Bytes> DecodeSignatureHeader(std::string_view header) {
  if (header.size() != 44) return std::nullopt;
  for (char c : header) {
    if (c == '\r' || c == '\n') return std::nullopt;
  }
  StatusOr<Bytes> b = Base64Decode(header);
  if (!b.ok() || b->size() != 32) return std::nullopt;
  return *std::move(b);
}

std::optional<int64_t> ParseTimestamp(std::string_view header) {
  bool negative = !header.empty() && header[0] == '-';
  std::string_view digits = header.substr(negative ? 1 : 0);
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
  CanonicalDigest d;
  auto raw = [&d](const RawString& s) {
    return [&d, &s] {
      ForEachUnescaped(s.raw, [&d](std::string_view p) { d.Escaped(p); });
    };
  };
  auto text = [&d](std::string_view s) { return [&d, s] { d.Escaped(s); }; };
  // The names in byte order: upper-case letters sort before lower-case ones.
  d.Pair("X-Zyv-Appid", text(appid));
  d.Pair("X-Zyv-Timestamp", text(timestamp));
  d.Pair("cert_number", raw(f.cert_number));
  if (!f.chunk_data.raw.empty()) d.Pair("chunk_data", raw(f.chunk_data));
  d.Pair("data", raw(f.data));
  d.Pair("p7_sign", raw(f.p7_sign));
  if (!f.package_info.raw.empty()) d.Pair("package_info", raw(f.package_info));
  if (!f.trust_pid.raw.empty()) d.Pair("trust_pid", raw(f.trust_pid));
  const std::string tsa = std::to_string(f.tsa_type);
  d.Pair("tsa_type", text(tsa));
  d.Plain("-");
  d.Plain(secret);
  return d.Finish();
}

bool SameBytes(ByteView a, ByteView b) {
  return a.size() == b.size() &&
         CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tolvex::server

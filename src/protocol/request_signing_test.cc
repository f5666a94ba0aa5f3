/*
 * Tests the canonical text and request signature. Each signature is checked against OpenSSL's own
 * SM3 and base64, computed independently of the code under test. Each canonical text is checked
 * against a hand-written expected string.
 */
#include "protocol/request_signing.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "base/ossl.h"

namespace tolvex::protocol {
namespace {

// SM3 and base64 straight from OpenSSL, apart from the code under test.
std::string ReferenceSignature(const std::string& text) {
  UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_DigestInit_ex(ctx.get(), EVP_sm3(), nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx.get(), text.data(), text.size()), 1);
  EXPECT_EQ(EVP_DigestFinal_ex(ctx.get(), digest, &len), 1);
  EXPECT_EQ(len, 32u);
  // A 32-byte digest encodes to 44 base64 characters, and EVP_EncodeBlock writes a NUL after them,
  // so 64 bytes are enough.
  unsigned char b64[64] = {0};
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

// Every member is present, so all nine names appear in byte order. Appid "app id&1" becomes
// app+id%261. The empty p7_sign still shows as "p7_sign=" because it is not optional.
TEST(RequestSigningTest, AllNineNamesInByteOrderWithEscapes) {
  PKCS7Req req;
  req.PackageInfo = "pkg 1";
  req.TrustPid = "t/p";
  req.CertNumber = "C-01";
  req.Data = "q83v+/8AAQ==";
  req.ChunkData = "Zm9v+/==";
  req.P7Sign = "";
  req.TsaType = -1;
  const std::string canonical = CanonicalText(req, "app id&1", "1700000000");
  EXPECT_EQ(canonical,
            "X-Zyv-Appid=app+id%261&X-Zyv-Timestamp=1700000000&"
            "cert_number=C-01&chunk_data=Zm9v%2B%2F%3D%3D&"
            "data=q83v%2B%2F8AAQ%3D%3D&p7_sign=&package_info=pkg+1&"
            "trust_pid=t%2Fp&tsa_type=-1");
  const std::string sig = RequestSignature(canonical, "s3cr=t");
  EXPECT_EQ(sig.size(), 44u);
  EXPECT_EQ(sig, ReferenceSignature(canonical + "-s3cr=t"));
}

// An empty appid and the required p7_sign stay as "name=", while the empty optional members are
// dropped.
TEST(RequestSigningTest, EmptyOptionalValuesLeftOutButP7SignKept) {
  PKCS7Req req;
  req.CertNumber = "7";
  req.Data = "AA==";
  EXPECT_EQ(CanonicalText(req, "", "0"),
            "X-Zyv-Appid=&X-Zyv-Timestamp=0&cert_number=7&data=AA%3D%3D&"
            "p7_sign=&tsa_type=0");
  // Even empty inputs are signed over the one byte "-".
  EXPECT_EQ(RequestSignature("", ""), ReferenceSignature("-"));
}

// The server hands values over in pieces as it unescapes them: pieces of
// any size give the text of the whole values, across the escaper's buffer.
TEST(RequestSigningTest, ValuesInPiecesGiveTheSameText) {
  // The 1000 spaces become 1000 "+" and the 300 "=" become 900 bytes, more than the escaper's
  // 768-byte buffer. This forces flushes in the middle of values.
  PKCS7Req req;
  req.PackageInfo = std::string(1000, ' ') + "\xff/";
  req.CertNumber = "C 01";
  req.Data = "q83v+/8AAQ==";
  req.P7Sign = std::string(300, '=');
  req.TsaType = -7;
  const std::string whole = CanonicalText(req, "app id", "1700000000");
  std::string want =
      "X-Zyv-Appid=app+id&X-Zyv-Timestamp=1700000000&cert_number=C+01&"
      "data=q83v%2B%2F8AAQ%3D%3D&p7_sign=";
  for (int i = 0; i < 300; ++i) want += "%3D";
  want += "&package_info=" + std::string(1000, '+') + "%FF%2F&tsa_type=-7";
  EXPECT_EQ(whole, want);
  // Piece sizes span 1 byte up to whole values, and below, at and above the buffer size.
  for (size_t size : {1, 2, 255, 256, 769, 5000}) {
    std::string got;
    WriteCanonicalText(
        SignedValuesOf(req, "app id", "1700000000"),
        [size](std::string_view text, auto&& piece) {
          for (size_t at = 0; at < text.size(); at += size) {
            piece(text.substr(at, size));
          }
        },
        [&got](std::string_view bytes) { got.append(bytes); });
    EXPECT_EQ(got, whole) << "pieces of " << size;
  }
}

// Each row checks the kept characters, the space, the reserved signs, control bytes and high
// bytes.
TEST(RequestSigningTest, QueryEscape) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"AZaz09-_.~", "AZaz09-_.~"},  {"a b", "a+b"},
      {"+/=&%", "%2B%2F%3D%26%25"},  {std::string("\x00\x7f", 2), "%00%7F"},
      {"\xC3\xA9\xFF", "%C3%A9%FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(QueryEscape(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tolvex::protocol

#include "server/body_scan.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "protocol/request_json.h"
#include "protocol/request_signing.h"
#include "server/request_auth.h"

namespace tolvex::server {
namespace {

// What the service computes from a body equals what the client signed, for
// values with every kind of byte the client escapes.
TEST(RequestAuthTest, StreamedSignatureEqualsTheClients) {
  protocol::PKCS7Req cases[] = {
      {"", "", "2001", "q83vEjRWeJq8", "", "", -1},
      {"pkg <&> info", "pid/1", "0012", "a+b/c==", "Y2h1bms=", "p7 sign", 1},
      {"\xe4\xb8\xad\xe6\x96\x87 \xe2\x80\xa8", "\x01\x1f\"\\", "x", "", "", "",
       0},
      {"bad \xff utf8", "", "2001", "d", "", "", INT64_MIN},
  };
  for (const protocol::PKCS7Req& req : cases) {
    std::string body = protocol::EncodeRequestJson(req);
    SCOPED_TRACE(body);
    std::optional<RequestFields> f = ScanRequestBody(body);
    ASSERT_TRUE(f.has_value());
    // Invalid UTF-8 goes out as \ufffd, so the client signs that too.
    protocol::PKCS7Req sent = req;
    sent.PackageInfo = Unescape(f->package_info.raw);
    sent.TrustPid = Unescape(f->trust_pid.raw);
    std::string want = protocol::RequestSignature(
        protocol::CanonicalText(
            protocol::SignedParams(sent, "app id+", "1700000000")),
        "secret");
    Bytes got = ExpectedSignature(*f, "app id+", "1700000000", "secret");
    EXPECT_EQ(Base64Encode(got), want);
    EXPECT_EQ(Unescape(f->cert_number.raw), req.CertNumber);
    EXPECT_EQ(Unescape(f->data.raw), req.Data);
    EXPECT_EQ(f->tsa_type, req.TsaType);
  }
}

TEST(BodyScanTest, AcceptsWhatAJsonDecoderWould) {
  std::optional<RequestFields> f = ScanRequestBody(
      " {\"data\":\"\\u0041\\ud83d\\ude00\\/\",\"extra\":{\"a\":[1,2.5e3,true,"
      "null,{}]},\"chunk_data\":null,\"tsa_type\":-0} \n");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(Unescape(f->data.raw), "A\xf0\x9f\x98\x80/");
  EXPECT_FALSE(f->chunk_data.present);
  EXPECT_EQ(f->tsa_type, 0);
  EXPECT_EQ(Unescape("\\ud800x"), "\xef\xbf\xbdx");  // a lone surrogate
  EXPECT_TRUE(ScanRequestBody("{}").has_value());
}

TEST(BodyScanTest, RefusesWhatIsNotOneFlatRequestObject) {
  struct Case {
    const char* body;
    const char* reason;
  } cases[] = {
      {"", "empty"},
      {"[]", "not an object"},
      {"{\"data\":\"a\"", "unterminated object"},
      {"{\"data\":\"a\"}{}", "a second value"},
      {"{\"data\":\"a\",\"data\":\"b\"}", "a member of ours twice"},
      {"{\"tsa_type\":1,\"tsa_type\":2}", "tsa_type twice"},
      {"{\"data\":1}", "data is no string"},
      {"{\"cert_number\":[\"2001\"]}", "cert_number is no string"},
      {"{\"tsa_type\":\"1\"}", "tsa_type is a string"},
      {"{\"tsa_type\":1.5}", "tsa_type is no integer"},
      {"{\"tsa_type\":1e2}", "tsa_type with an exponent"},
      {"{\"tsa_type\":9223372036854775808}", "tsa_type beyond 64 bits"},
      {"{\"tsa_type\":01}", "a leading zero"},
      {"{\"data\":\"a\nb\"}", "a raw control character"},
      {"{\"data\":\"\\x41\"}", "an unknown escape"},
      {"{\"data\":\"\\u12\"}", "a short \\u escape"},
      {"{data:\"a\"}", "an unquoted name"},
      {"{\"data\":\"a\",}", "a trailing comma"},
      {"{\"x\":tru}", "a broken literal"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ScanRequestBody(c.body).has_value()) << c.reason;
  }
  std::string deep =
      "{\"x\":" + std::string(40, '[') + std::string(40, ']') + "}";
  EXPECT_FALSE(ScanRequestBody(deep).has_value()) << "nesting beyond 32";
}

TEST(RequestAuthTest, HeaderForms) {
  EXPECT_TRUE(DecodeSignatureHeader(Base64Encode(Bytes(32, 7))).has_value());
  EXPECT_FALSE(
      DecodeSignatureHeader(Base64Encode(Bytes(31, 7)) + "=").has_value());
  EXPECT_FALSE(DecodeSignatureHeader("").has_value());
  EXPECT_EQ(ParseTimestamp("1700000000"), 1700000000);
  EXPECT_EQ(ParseTimestamp("-5"), -5);
  for (const char* bad : {"", "-", "12a", " 1", "1234567890123456789", "+1"}) {
    EXPECT_FALSE(ParseTimestamp(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tolvex::server

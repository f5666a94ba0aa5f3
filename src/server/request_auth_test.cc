#include "server/request_auth.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "base/base64.h"
#include "base/sm3.h"
#include "protocol/request_json.h"
#include "protocol/request_signing.h"
#include "server/body_scan.h"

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
        protocol::CanonicalText(sent, "app id+", "1700000000"), "secret");
    Bytes got = ExpectedSignature(*f, "app id+", "1700000000", "secret");
    EXPECT_EQ(Base64Encode(got), want);
    EXPECT_EQ(Unescape(f->cert_number.raw), req.CertNumber);
    EXPECT_EQ(Unescape(f->data.raw), req.Data);
    EXPECT_EQ(f->tsa_type, req.TsaType);
  }
}

// The client's canonical text and the server's stream are one rule: for
// awkward values the server's digest of the body the client sends is the
// digest of the client's text.
TEST(RequestAuthTest, ClientTextAndServerStreamAgree) {
  struct Case {
    const char* reason;
    protocol::PKCS7Req req;
    std::string appid, timestamp;
  } cases[] = {
      {"everything empty, optional members left out", {}, "", ""},
      {"spaces everywhere",
       {" p i ", "  ", " 2001 ", " ", "c d", "e f", 0},
       "app id",
       " 17"},
      {"+ / = in values and headers",
       {"a+b", "t/p", "=", "q83v+/8AAQ==", "Zm9v+/==", "a=b&c", 1},
       "a+b=c/d",
       "+1"},
      {"non-ASCII bytes (valid UTF-8, and raw bytes in a header)",
       {"\xe4\xb8\xad\xe6\x96\x87", "\xc3\xa9", "\xe2\x80\xa8",
        "\xf0\x9f\x98\x80", "", "\xe2\x80\xa9", 2},
       "\xff\x80",
       "1700000000"},
      {"JSON escapes in the body",
       {"\"\\/", "<a>&", std::string("\n\t\x01\x00", 4), "\x7f", "\r", "", 3},
       "id",
       "0"},
      {"negative tsa_type", {"", "", "7", "AA==", "", "", -1}, "id", "0"},
      {"smallest tsa_type",
       {"", "", "7", "AA==", "", "", INT64_MIN},
       "id",
       "0"},
      {"package_info alone of the optional members",
       {"pkg", "", "7", "AA==", "", "", 0},
       "id",
       "0"},
      {"trust_pid alone", {"", "pid", "7", "AA==", "", "", 0}, "id", "0"},
      {"chunk_data alone", {"", "", "7", "AA==", "Y2h1bms=", "", 0}, "id", "0"},
      {"values longer than the buffers, every byte escaped",
       {std::string(1000, '/'), std::string(700, ' '), "7",
        std::string(300, '\x01'), "", std::string(2000, '\xff'), 0},
       std::string(500, '&'),
       "0"},
  };
  for (const Case& c : cases) {
    const std::string body = protocol::EncodeRequestJson(c.req);
    std::optional<RequestFields> f = ScanRequestBody(body);
    ASSERT_TRUE(f.has_value()) << c.reason;
    // The body carries invalid UTF-8 as U+FFFD, so the client signs what the
    // body says (the same bytes for every other value).
    protocol::PKCS7Req sent = c.req;
    sent.P7Sign = Unescape(f->p7_sign.raw);
    const std::string text =
        protocol::CanonicalText(sent, c.appid, c.timestamp);
    EXPECT_EQ(ExpectedSignature(*f, c.appid, c.timestamp, "s-e c"),
              Sm3(AsBytes(text + "-s-e c")))
        << c.reason;
  }
}

// An optional member absent, null or "" is left out alike; a required one
// absent or null is signed as empty.
TEST(RequestAuthTest, AbsentNullAndEmptyMembersAgree) {
  protocol::PKCS7Req req;
  req.CertNumber = "7";
  const std::string want = protocol::RequestSignature(
      protocol::CanonicalText(req, "id", "5"), "secret");
  struct Case {
    const char* reason;
    std::string body;
  } cases[] = {
      {"all given", protocol::EncodeRequestJson(req)},
      {"only cert_number", R"({"cert_number":"7"})"},
      {"the rest null",
       R"({"package_info":null,"trust_pid":null,"cert_number":"7",)"
       R"("data":null,"chunk_data":null,"p7_sign":null,"tsa_type":null})"},
      {"optional members empty, the rest absent",
       R"({"chunk_data":"","trust_pid":"","package_info":"","cert_number":"7"})"},
  };
  for (const Case& c : cases) {
    std::optional<RequestFields> f = ScanRequestBody(c.body);
    ASSERT_TRUE(f.has_value()) << c.reason;
    EXPECT_EQ(Base64Encode(ExpectedSignature(*f, "id", "5", "secret")), want)
        << c.reason;
  }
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

/*
 * Tests ScanRequestBody against JSON a decoder would accept and against bodies that are not one
 * flat request object, and checks that Unescape turns the raw views into bytes.
 */
#include "server/body_scan.h"

#include <gtest/gtest.h>

namespace tolvex::server {
namespace {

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
  // Each case's reason is printed if the scanner accepts it.
  for (const Case& c : cases) {
    EXPECT_FALSE(ScanRequestBody(c.body).has_value()) << c.reason;
  }
  // Forty open brackets inside the object go beyond the 32 levels the scanner skips.
  std::string deep =
      "{\"x\":" + std::string(40, '[') + std::string(40, ']') + "}";
  EXPECT_FALSE(ScanRequestBody(deep).has_value()) << "nesting beyond 32";
}

}  // namespace
}  // namespace tolvex::server

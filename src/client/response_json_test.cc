/*
 * Checks DecodeResponseJson against two tables of bodies and one pair of large answers. Each
 * accepted body is checked on all three fields the client reads: Code, Message and Data.SignData.
 * Each rejected body is checked on its exact error text. The rows are in the order the decoder
 * weighs them: trimming, syntax, nesting depth, then member types.
 */
#include "client/response_json.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvex::client {
namespace {

using protocol::PKCS7Resp;

TEST(ResponseJsonTest, DecodesAnswers) {
  // One accepted body and the three values it must yield. code is int64_t so the INT64_MIN row
  // fits. In the nesting row, the outer object counts as one level and the 63 brackets add 63
  // more, making 64, the deepest text that is still read.
  struct Case {
    std::string body;
    int64_t code;
    std::string message, sign_data;
    const char* reason;
  } cases[] = {
      {"{}", 0, "", "", "no members: code 0, empty signature"},
      {R"({"code":0,"message":"ok","data":{"sign_data":"QUJD"}})", 0, "ok",
       "QUJD", "plain success"},
      {R"({"Code":7,"MESSAGE":"x"})", 7, "x", "", "names in other cases"},
      {R"({"CODE":3,"code":4})", 4, "", "", "the later of two members wins"},
      {R"({"code":null,"message":null,"data":null})", 0, "", "",
       "null counts as absent"},
      {R"({"data":{"sign_data":null,"SIGN_DATA":"eA=="}})", 0, "",
       "eA==", "nested name folded"},
      {"{\"me\xC5\xBF\xC5\xBF"
       "age\":\"long s\"}",
       0, "long s", "", "U+017F folds onto s"},
      {R"({"other":[1,{"code":9}],"code":-0,"extra":{"data":5}})", 0, "", "",
       "unknown members skipped, nested look-alikes too"},
      {R"({"code":-9223372036854775808})", INT64_MIN, "", "", "int64 minimum"},
      {"null", 0, "", "", "a null answer decodes to nothing"},
      {" \t\r\n\v\f\xC2\x85\xC2\xA0\xE3\x80\x80{\"code\":1}\xE2\x80\xA8"
       "\xE2\x80\xA9\xE2\x80\x8A\xE1\x9A\x80 ",
       1, "", "", "Unicode white space trimmed"},
      {"{\"message\":\"a\xFF"
       "b\"}",
       0,
       "a\xEF\xBF\xBD"
       "b",
       "", "invalid UTF-8 in a string read as U+FFFD"},
      {R"({"message":"\u8fd9\u0026"})", 0, "\xE8\xBF\x99&", "",
       "escapes decoded"},
      {"{\"x\":" + std::string(63, '[') + std::string(63, ']') + ",\"code\":2}",
       2, "", "", "64 levels of nesting are read"},
  };
  // ASSERT stops the test at the first rejected row and prints that row's reason together with the
  // decoder's own message, so a regression names the case it broke.
  for (const Case& c : cases) {
    StatusOr<PKCS7Resp> got = DecodeResponseJson(c.body);
    ASSERT_TRUE(got.ok()) << c.reason << ": " << got.status().message();
    EXPECT_EQ(got->Code, c.code) << c.reason;
    EXPECT_EQ(got->Message, c.message) << c.reason;
    EXPECT_EQ(got->Data.SignData, c.sign_data) << c.reason;
  }
}

// 4u << 20 is 4194304 bytes (4 MiB). The first half decodes one string of that length whole. The
// second half makes the decoder walk and drop a body of that size before it reaches the member it
// keeps.
TEST(ResponseJsonTest, LargeAnswersDecodeWhole) {
  // The largest answer the client keeps: one long signature text, or many
  // members that are all read and dropped.
  std::string sign_data(4u << 20, 'Q');
  StatusOr<PKCS7Resp> got =
      DecodeResponseJson(R"({"data":{"sign_data":")" + sign_data + "\"}}");
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->Data.SignData, sign_data);

  // Each appended member is 11 bytes, written as "m":[1,{}] with its comma. The loop stops at the
  // first size of 4 MiB or more. All the "m" members share one unknown name and are skipped, so
  // only the final "code" member sets a field.
  std::string members = "{";
  while (members.size() < (4u << 20)) members += "\"m\":[1,{}],";
  members += "\"code\":6}";
  got = DecodeResponseJson(members);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->Code, 6);
}

// Each row must fail, and the status message must equal the expected text exactly. A row with both
// a syntax fault and a type fault shows that the syntax error is the one reported.
TEST(ResponseJsonTest, ReportsDecodingErrors) {
  struct Case {
    std::string body;
    // Byte offsets in these texts count from 0 over the body as received. In the last offset row,
    // the two bytes of U+00A0 come first and sit at 0 and 1, the brace is at 2, \xFF and \xFE are
    // at 14 and 15, and 'x' is at 18. Leading white space and invalid bytes are counted as they
    // stand, not as their replacements.
    std::string error;
    const char* reason;
  } cases[] = {
      {"", "unexpected end of JSON input", "empty body"},
      {" \r\n\t\xC2\xA0", "unexpected end of JSON input", "white space only"},
      {R"({"code":0)", "unexpected end of JSON input", "cut object"},
      {R"({"message":"abc)", "unexpected end of JSON input", "cut string"},
      {"<html><body>502 Bad Gateway</body></html>",
       "invalid character '<' looking for beginning of value", "HTML page"},
      {R"({"code":0} x)", "invalid character 'x' after top-level value",
       "trailing garbage"},
      {R"({}{})", "invalid character '{' after top-level value", "two values"},
      {R"({"a":"}\"]"} true)", "invalid character 't' after top-level value",
       "brackets inside a string, then a literal"},
      {"null\x01", "invalid character '\\x01' after top-level value",
       "a control character after a literal"},
      {R"({"code":1.})", "invalid character '}' at input byte 10",
       "broken number"},
      {"{\"message\":\"a\nb\"}", "invalid character '\\x0a' at input byte 13",
       "raw line break in a string"},
      {R"({"code":1.5})",
       "json: cannot unmarshal number 1.5 into field code of type int",
       "fractional code"},
      {R"({"code":1e2})",
       "json: cannot unmarshal number 1e2 into field code of type int",
       "exponent code"},
      {R"({"code":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field code of "
       "type int",
       "code past int64"},
      {R"({"code":"0"})",
       "json: cannot unmarshal string into field code of type int",
       "code as a string"},
      {R"({"code":true})",
       "json: cannot unmarshal bool into field code of type int",
       "code as a bool"},
      {R"({"message":5})",
       "json: cannot unmarshal number into field message of type string",
       "message as a number"},
      {R"({"data":{"sign_data":["QQ=="]}})",
       "json: cannot unmarshal array into field data.sign_data of type string",
       "sign_data as an array"},
      {R"({"data":{"sign_data":12}})",
       "json: cannot unmarshal number into field data.sign_data of type "
       "string",
       "sign_data as a number"},
      {R"({"data":"x"})",
       "json: cannot unmarshal string into field data of type object",
       "data as a string"},
      {R"([{"code":0}])",
       "json: cannot unmarshal array into value of type object",
       "an array answer"},
      {R"({"code":"x","message":1} ])",
       "invalid character ']' after top-level value",
       "a syntax error outranks a type error"},
      {"\xFF{}", "invalid character '\\xff' looking for beginning of value",
       "an unreadable first byte"},
      {"\xC2\xA0{\"message\":\"\xFF\xFE\",x}",
       "invalid character 'x' at input byte 18",
       "offsets count the body's bytes, not their replacements"},
      {"{\"x\":" + std::string(64, '[') + std::string(64, ']') + "}",
       "JSON answer nested deeper than 64 levels", "65 levels"},
      {std::string(4u << 20, '['), "JSON answer nested deeper than 64 levels",
       "4 MiB of opening brackets"},
      {[] {
         // Builds 100 opening object levels that are never closed. The depth error is expected,
         // not "unexpected end of JSON input", so depth is checked while reading, before the end
         // of the text is reached.
         std::string s;
         for (int i = 0; i < 100; ++i) s += "{\"a\":";
         return s;
       }(),
       "JSON answer nested deeper than 64 levels",
       "objects too; the limit comes before the cut text"},
  };
  // A decoding failure must not yield a value, and its message is compared in full rather than by
  // prefix.
  for (const Case& c : cases) {
    StatusOr<PKCS7Resp> got = DecodeResponseJson(c.body);
    ASSERT_FALSE(got.ok()) << c.reason;
    EXPECT_EQ(got.status().message(), c.error) << c.reason;
  }
}

}  // namespace
}  // namespace tolvex::client

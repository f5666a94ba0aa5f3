#include "base/json_string.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvex {
namespace {

// Starting from an empty string makes the result exactly the quoted value, with no prefix.
std::string Json(std::string_view value, JsonEscapes escapes) {
  std::string out;
  AppendJsonString(&out, value, escapes);
  return out;
}

// Both forms are contracts (the request's text is signed over by the
// service, the server's lines are chained by hash in stored audit logs): the
// same inputs, byte for byte in each.
TEST(JsonStringTest, BothFormsByteForByte) {
  struct Case {
    std::string in;
    // The expected output of each form for the same input; raw string literals keep the
    // backslashes as written.
    std::string request, server;
    const char* reason;
  } cases[] = {
      {"plain", R"("plain")", R"("plain")", "nothing to escape"},
      {"\"\\/", R"("\"\\/")", R"("\"\\/")", "quote and backslash; / as is"},
      {"\n\r\t", R"("\n\r\t")", R"("\u000a\u000d\u0009")",
       "short escapes in the request only"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")",
       R"("\u0000\u0001\u001f")", "other control characters"},
      {"\x7f", "\"\x7f\"", R"("\u007f")", "DEL escaped by the server only"},
      {"<a>&", R"("\u003ca\u003e\u0026")", R"("<a>&")", "HTML-safe request"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")",
       "\"\xE2\x80\xA8|\xE2\x80\xA9\"", "JavaScript line ends in the request"},
      {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80",
       "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\"",
       "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\"", "valid UTF-8 as is"},
      {"\xFF\xC3(", R"("\ufffd\ufffd(")", R"("\ufffd\ufffd(")",
       "invalid bytes each one replacement"},
  };
  for (const Case& c : cases) {
    // Every input runs through both forms, so a change to one form's rules that leaks into the
    // other fails here.
    EXPECT_EQ(Json(c.in, JsonEscapes::kRequest), c.request) << c.reason;
    EXPECT_EQ(Json(c.in, JsonEscapes::kServer), c.server) << c.reason;
  }
}

TEST(JsonStringTest, EachInvalidUtf8ByteBecomesOneReplacement) {
  struct Case {
    const char* in;
    const char* want;
    const char* reason;
  } cases[] = {
      {"\xC0\x80", R"("\ufffd\ufffd")", "overlong two-byte NUL"},
      {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")", "overlong three-byte"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", "UTF-16 surrogate"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", "above U+10FFFF"},
      {"\xE2\x82x", R"("\ufffd\ufffdx")", "cut three-byte sequence"},
      {"\x80", R"("\ufffd")", "lone continuation byte"},
      {"\xF5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", "F5 lead byte"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\"", "a real U+FFFD stays"},
      {"\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\"", "U+10FFFF is valid"},
  };
  // Invalid bytes escape the same way in both forms, so one expectation serves both. A cut
  // sequence such as E2 82 followed by "x" gives one replacement per byte and then keeps the "x".
  for (const Case& c : cases) {
    EXPECT_EQ(Json(c.in, JsonEscapes::kRequest), c.want) << c.reason;
    EXPECT_EQ(Json(c.in, JsonEscapes::kServer), c.want) << c.reason;
  }
}

}  // namespace
}  // namespace tolvex

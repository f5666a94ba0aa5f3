/*
 * Checks Quote against a table of inputs and expected outputs, one per escaping rule and per kind
 * of invalid UTF-8, then probes IsPrintable on both sides of table boundaries.
 */
#include "flags/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvex::flags {
namespace {

// in holds raw bytes, possibly with NUL or invalid UTF-8, and why is printed with a failing case.
struct QuoteCase {
  std::string in;
  std::string want;
  const char* why;
};

TEST(QuoteTest, EscapesLikeOptionMessagesShowValues) {
  // Most expected values are raw literals, so their backslashes stay literal. Cases whose output
  // keeps non-ASCII bytes unchanged use ordinary literals so those bytes appear as themselves.
  const QuoteCase cases[] = {
      {"", R"("")", "empty"},
      {"abc", R"("abc")", "plain ASCII"},
      {"a b~", R"("a b~")", "space and tilde are printable"},
      {"a\"b\\c", R"("a\"b\\c")", "quote and backslash"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")", "named controls"},
      {std::string("\0\x01\x1f", 3), R"("\x00\x01\x1f")", "other controls"},
      {"\x7f", R"("\x7f")", "DEL"},
      {"h\xc3\xa9llo \xe6\x97\xa5", "\"h\xc3\xa9llo \xe6\x97\xa5\"",
       "printable non-ASCII kept"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", "emoji kept"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\"", "U+FFFD itself is printable"},
      {"\xc2\x85", R"("\u0085")", "C1 control"},
      {"\xc2\xa0", R"("\u00a0")", "no-break space is not printable"},
      {"\xe2\x80\x8b", R"("\u200b")", "format character"},
      {"\xee\x80\x80", R"("\ue000")", "private use"},
      {"\xcd\xb8", R"("\u0378")", "unassigned"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")", "format character above BMP"},
      {"\xff", R"("\xff")", "invalid byte"},
      {"\xc0\x80", R"("\xc0\x80")", "overlong NUL"},
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")", "overlong slash"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")", "surrogate"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")", "past U+10FFFF"},
      {"\xe2\x82", R"("\xe2\x82")", "truncated sequence"},
      {"\xe2\x82x", R"("\xe2\x82x")", "broken sequence, then ASCII"},
  };
  // EXPECT_EQ does not stop the test, so every case is checked and each failure names its reason.
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.why;
  }
}

TEST(QuoteTest, PrintableClassesAtTableEdges) {
  // 0x1F and 0x20, then 0x7E and 0x7F, bracket the printable ASCII range from both sides.
  // 0x10FFFF, the highest code point, is not printable.
  EXPECT_FALSE(IsPrintable(0x1F));
  EXPECT_TRUE(IsPrintable(0x20));
  EXPECT_TRUE(IsPrintable(0x7E));
  EXPECT_FALSE(IsPrintable(0x7F));
  EXPECT_FALSE(IsPrintable(0xAD));  // soft hyphen
  EXPECT_TRUE(IsPrintable(0x4E2D));
  EXPECT_FALSE(IsPrintable(0x3000));  // ideographic space
  EXPECT_FALSE(IsPrintable(0x10FFFF));
}

}  // namespace
}  // namespace tolvex::flags

/*
 * Tests the base64 codec against known encodings, line-break skipping and the exact byte offset
 * that each decoding error reports. The file also checks an SM3 digest against a known value.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include "base/sm3.h"

namespace tolvex {
namespace {

TEST(Base64Test, EncodesWithPadding) {
  EXPECT_EQ(Base64Encode(ToBytes("")), "");
  EXPECT_EQ(Base64Encode(ToBytes("f")), "Zg==");
  EXPECT_EQ(Base64Encode(ToBytes("fo")), "Zm8=");
  EXPECT_EQ(Base64Encode(ToBytes("foo")), "Zm9v");
  EXPECT_EQ(Base64Encode(Bytes{0xFB, 0xFF}), "+/8=");
  // 32 bytes make 11 quanta, the last one padded, so the result is 11 × 4 = 44 symbols.
  EXPECT_EQ(Base64Encode(Bytes(32, 0)).size(), 44u);
}

// In "Z\ng=\n=", line breaks stand inside the quantum and between the two padding symbols, and
// both are skipped.
TEST(Base64Test, DecodesAndSkipsLineBreaks) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9vYmFy", "foobar"},
      {"Zm9v\r\nYmFy\n", "foobar"},
      {"Z\ng=\n=", "f"},
      {"Zh==", "f"},  // stray low bits are accepted
  };
  for (const auto& c : cases) {
    StatusOr<Bytes> got = Base64Decode(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.status().message();
    EXPECT_EQ(ToString(*got), c.want) << c.text;
  }
}

// Each offset follows the decoder's rule for its case. A quantum cut short points back to where
// its symbols began, so "Zm9vYg" fails at 4. "Zg=A" gives 2, the offset of the byte before the
// stray symbol.
TEST(Base64Test, ReportsTheOffendingByte) {
  struct Case {
    const char* text;
    const char* reason;
    int offset;
  } cases[] = {
      {"Zm9v!", "symbol outside the alphabet", 4},
      {"Zg", "missing padding", 0},
      {"Zm9vYg", "missing padding after a full quantum", 4},
      {"Z===", "padding after one symbol", 1},
      {"=", "padding first", 0},
      {"Zg=", "second padding symbol missing", 3},
      {"Zg=A", "padding followed by a symbol", 2},
      {"Zg==Zg==", "data after padding", 4},
      {"Zm9 v", "space is no line break", 3},
      {"Zm8=\n\nx", "data after padding and line breaks", 6},
  };
  for (const auto& c : cases) {
    StatusOr<Bytes> got = Base64Decode(c.text);
    ASSERT_FALSE(got.ok()) << c.reason;
    EXPECT_EQ(got.status().message(),
              "illegal base64 data at input byte " + std::to_string(c.offset))
        << c.reason;
  }
}

// Both sides pass through the same encoder, so equal strings mean equal digests, and a mismatch
// prints readable text rather than raw bytes.
TEST(Sm3Test, MatchesTheStandardsExample) {
  // GB/T 32905 example 1: SM3("abc").
  EXPECT_EQ(
      Base64Encode(Sm3(ToBytes("abc"))),
      Base64Encode(Bytes{0x66, 0xc7, 0xf0, 0xf4, 0x62, 0xee, 0xed, 0xd9,
                         0xd1, 0xf2, 0xd4, 0x6b, 0xdc, 0x10, 0xe4, 0xe2,
                         0x41, 0x67, 0xc4, 0x87, 0x5c, 0xf2, 0xf7, 0xa2,
                         0x29, 0x7d, 0xa0, 0x2b, 0x8f, 0x4b, 0xa8, 0xe0}));
}

}  // namespace
}  // namespace tolvex

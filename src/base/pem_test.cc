/*
 * Checks PEM decoding and encoding. A table of inputs pins down which block DecodeFirstPemBlock
 * picks and when it gives nullopt. A long run of unterminated BEGIN lines tests passing over
 * broken blocks. A 100-byte round trip checks EncodePem's line layout and that the decoder reads
 * its output back.
 */
#include "base/pem.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tolvex {
namespace {

// "hello" is aGVsbG8=, "world" is d29ybGQ=.
TEST(PemTest, FindsTheFirstWellFormedBlock) {
  // why labels each failure message; want is nullopt when no block should be found, else the
  // decoded body as text.
  struct Case {
    const char* why;
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"plain block", "-----BEGIN X-----\naGVsbG8=\n-----END X-----\n",
       "hello"},
      {"text around it ignored",
       "junk\n-----BEGIN X-----\naGVsbG8=\n-----END X-----\nmore junk",
       "hello"},
      {"no final line feed", "-----BEGIN X-----\naGVsbG8=\n-----END X-----",
       "hello"},
      {"CRLF lines", "-----BEGIN X-----\r\naGVs\r\nbG8=\r\n-----END X-----\r\n",
       "hello"},
      {"blanks inside the body",
       "-----BEGIN X-----\n aGV sbG8=\t \n\n-----END X-----\n", "hello"},
      {"blanks after the markers",
       "-----BEGIN X----- \t\naGVsbG8=\n-----END X-----  \n", "hello"},
      {"header lines skipped",
       "-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: A,B\n\n"
       "aGVsbG8=\n-----END X-----\n",
       "hello"},
      {"label not examined",
       "-----BEGIN ANYTHING AT ALL-----\naGVsbG8=\n"
       "-----END ANYTHING AT ALL-----\n",
       "hello"},
      {"empty label", "-----BEGIN -----\naGVsbG8=\n-----END -----\n", "hello"},
      {"empty body", "-----BEGIN X-----\n-----END X-----\n", ""},
      {"first of two blocks",
       "-----BEGIN X-----\naGVsbG8=\n-----END X-----\n"
       "-----BEGIN X-----\nd29ybGQ=\n-----END X-----\n",
       "hello"},
      {"bad base64 skipped for the next block",
       "-----BEGIN X-----\naGVsbG8\n-----END X-----\n"
       "-----BEGIN Y-----\nd29ybGQ=\n-----END Y-----\n",
       "world"},
      {"non-base64 character skipped for the next block",
       "-----BEGIN X-----\naGVs*bG8=\n-----END X-----\n"
       "-----BEGIN Y-----\nd29ybGQ=\n-----END Y-----\n",
       "world"},
      {"END with another label: the inner block counts",
       "-----BEGIN X-----\naGVsbG8=\n-----END Y-----\n"
       "-----BEGIN Z-----\nd29ybGQ=\n-----END Z-----\n",
       "world"},
      {"unterminated block before a good one",
       "-----BEGIN X-----\naGVsbG8=\n-----BEGIN Y-----\nd29ybGQ=\n"
       "-----END Y-----\n",
       "world"},
      {"no block at all", "just text\n", std::nullopt},
      {"empty text", "", std::nullopt},
      {"BEGIN only", "-----BEGIN X-----\naGVsbG8=\n", std::nullopt},
      {"END label differs", "-----BEGIN X-----\naGVsbG8=\n-----END XY-----\n",
       std::nullopt},
      {"BEGIN not at the start of a line",
       " -----BEGIN X-----\naGVsbG8=\n-----END X-----\n", std::nullopt},
      {"BEGIN without its dashes", "-----BEGIN X\naGVsbG8=\n-----END X-----\n",
       std::nullopt},
      {"lone BEGIN word", "-----BEGIN-----\naGVsbG8=\n-----END-----\n",
       std::nullopt},
      {"raw DER", std::string("\x30\x03\x02\x01\x01", 5), std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<Bytes> got = DecodeFirstPemBlock(c.text);
    // ASSERT ends the test at the first case that finds a block where none was expected, or the
    // reverse, so the dereferences below never touch an empty optional.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.why;
    if (got) {
      EXPECT_EQ(ToString(*got), *c.want) << c.why;
    }
  }
}

TEST(PemTest, ManyBrokenBlocksBeforeAGoodOne) {
  std::string text;
  // Each BEGIN line carries its own label ("L0:x", "L1:x", ...) and no END line ever matches it,
  // so all 20000 must be passed over before block G is reached.
  for (int i = 0; i < 20000; ++i) {
    text += "-----BEGIN L" + std::to_string(i) + ":x-----\nAAAA\n";
  }
  text += "-----BEGIN G-----\naGVsbG8=\n-----END G-----\n";
  std::optional<Bytes> got = DecodeFirstPemBlock(text);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(ToString(*got), "hello");
}

TEST(PemTest, EncodeWritesSixtyFourColumnsAndDecodesBack) {
  Bytes data(100);
  // Byte values wrap modulo 256, e.g. i = 40 gives 280, stored as 24, so the data covers many
  // different bytes.
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(i * 7);
  std::string pem = EncodePem("PKCS7", data);
  EXPECT_EQ(pem.substr(0, 17), "-----BEGIN PKCS7-");
  // 100 bytes take 136 base64 characters: lines of 64, 64 and 8.
  size_t first = pem.find('\n') + 1;
  // The body's first line runs from just after the BEGIN line's newline to the next newline and
  // must hold exactly 64 characters.
  EXPECT_EQ(pem.find('\n', first) - first, 64u);
  EXPECT_TRUE(pem.ends_with("\n-----END PKCS7-----\n"));
  std::optional<Bytes> back = DecodeFirstPemBlock(pem);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, data);

  // Empty data yields no body line at all, not even a blank one between the markers.
  EXPECT_EQ(EncodePem("X", {}), "-----BEGIN X-----\n-----END X-----\n");
}

}  // namespace
}  // namespace tolvex

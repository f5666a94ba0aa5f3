/*
 * Table tests for ParseInt64 and ParseBool. Each case gives the input, the expected value or exact
 * error message, and a reason that is printed on failure.
 */
#include "flags/flag_values.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace tolvex::flags {
namespace {

struct IntCase {
  std::string text;
  int64_t want;
};

TEST(ParseInt64Test, ReadsEveryBaseAndSign) {
  // Covers both letter cases of every prefix, the leading-0 octal form, underscores after a prefix
  // and between digits, and both int64 limits in decimal and hex. "-0x8000000000000000" reaches
  // the minimum through a magnitude of exactly 2^63.
  const IntCase cases[] = {
      {"0", 0},
      {"123", 123},
      {"+5", 5},
      {"-1", -1},
      {"-0", 0},
      {"0x1", 1},
      {"0X1f", 31},
      {"-0xA", -10},
      {"010", 8},
      {"00", 0},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"0B1", 1},
      {"1_000", 1000},
      {"0x_ff", 255},
      {"0_7", 7},
      {"0b_1_0", 2},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"-0x8000000000000000", std::numeric_limits<int64_t>::min()},
      {"0x7fffffffffffffff", std::numeric_limits<int64_t>::max()},
  };
  // ASSERT stops the test at the first unparsed case, so *got is never read from a failed result.
  for (const auto& c : cases) {
    StatusOr<int64_t> got = ParseInt64(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.status().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

struct ErrorCase {
  std::string text;
  std::string reason;
  const char* why;
};

TEST(ParseInt64Test, RefusesMalformedAndOutOfRange) {
  // Messages are compared exactly. "-_1" fails because, once the sign is removed, the underscore
  // comes first. "99999999999999999999x" checks that overflow is reported before the bad
  // character.
  const ErrorCase cases[] = {
      {"", "parse error", "empty"},
      {"+", "parse error", "sign alone"},
      {"-", "parse error", "sign alone"},
      {"+-1", "parse error", "two signs"},
      {"abc", "parse error", "letters"},
      {" 1", "parse error", "leading space"},
      {"1 ", "parse error", "trailing space"},
      {"1.0", "parse error", "fraction"},
      {"1e3", "parse error", "exponent"},
      {"0x", "parse error", "prefix is read as octal 0 then x"},
      {"0b", "parse error", "prefix without digits"},
      {"0o", "parse error", "prefix without digits"},
      {"08", "parse error", "8 is no octal digit"},
      {"0b2", "parse error", "2 is no binary digit"},
      {"0xg", "parse error", "g is no hex digit"},
      {"_1", "parse error", "underscore first"},
      {"1_", "parse error", "underscore last"},
      {"1__2", "parse error", "two underscores"},
      {"0x_", "parse error", "underscore without digits"},
      {"-_1", "parse error", "underscore after sign"},
      {"9223372036854775808", "value out of range", "max + 1"},
      {"-9223372036854775809", "value out of range", "min - 1"},
      {"0x8000000000000000", "value out of range", "2^63"},
      {"18446744073709551616", "value out of range", "2^64"},
      {"99999999999999999999999", "value out of range", "far too big"},
      {"99999999999999999999x", "value out of range",
       "overflow is found before the bad character"},
  };
  for (const auto& c : cases) {
    StatusOr<int64_t> got = ParseInt64(c.text);
    ASSERT_FALSE(got.ok()) << c.text << " (" << c.why << ")";
    EXPECT_EQ(got.status().message(), c.reason)
        << c.text << " (" << c.why << ")";
  }
}

// The third loop tries near misses: empty text, other words, a mixed-case spelling, a trailing
// space and a doubled zero.
TEST(ParseBoolTest, AcceptsOnlyTheTwelveSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    StatusOr<bool> got = ParseBool(t);
    ASSERT_TRUE(got.ok()) << t;
    EXPECT_TRUE(*got) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    StatusOr<bool> got = ParseBool(f);
    ASSERT_TRUE(got.ok()) << f;
    EXPECT_FALSE(*got) << f;
  }
  for (const char* bad : {"", "yes", "tRUE", "2", "true ", "00"}) {
    StatusOr<bool> got = ParseBool(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.status().message(), "parse error");
  }
}

}  // namespace
}  // namespace tolvex::flags

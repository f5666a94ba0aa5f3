/*
 * Tests ParseGenTime on valid texts, including a leap day, the epoch and fractions of several
 * lengths. It also tests malformed and impossible texts, each of which must yield nullopt.
 */
#include "tsp/gen_time.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvex::tsp {
namespace {

using std::chrono::nanoseconds;

TEST(ParseGenTimeTest, ReadsSecondsAndFraction) {
  struct Case {
    std::string text;
    int64_t seconds;
    nanoseconds fraction;
  };
  // 1709208000 is 19782 days since the epoch times 86400, plus 12 hours (43200 s). The ten-digit
  // fraction shows the tenth digit dropped.
  const std::vector<Case> cases = {
      {"20240229120000Z", 1709208000, nanoseconds(0)},
      {"19700101000000Z", 0, nanoseconds(0)},
      {"20240229120000.5Z", 1709208000, nanoseconds(500'000'000)},
      {"20240229120000.000001Z", 1709208000, nanoseconds(1000)},
      {"20240229120000.1234567891Z", 1709208000, nanoseconds(123'456'789)},
  };
  for (const Case& c : cases) {
    std::optional<GenTime> t = ParseGenTime(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(t->seconds, c.seconds) << c.text;
    EXPECT_EQ(t->fraction, c.fraction) << c.text;
  }
}

// Each text fails a different check. The second point fails because the fraction loop meets '.'
// where a digit must be. The reason is printed when a text is accepted.
TEST(ParseGenTimeTest, RefusesEveryOtherText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"20230229120000Z", "no 29 February in 2023"},
      {"20240229120000", "no Z"},
      {"20240229120000+0100", "an offset instead of Z"},
      {"2024022912000Z", "a digit short"},
      {"20240229120000.Z", "a point without digits"},
      {"20240229120000.5.Z", "a second point"},
      {"20240229240000Z", "hour 24"},
      {"20240229126000Z", "minute 60"},
      {"20240229120060Z", "a leap second"},
      {"2024022912000aZ", "a letter among the digits"},
      {"", "empty"},
  };
  for (const auto& [text, reason] : cases) {
    EXPECT_FALSE(ParseGenTime(text).has_value()) << reason;
  }
}

}  // namespace
}  // namespace tolvex::tsp

/*
 * Tests the retry wait arithmetic at its edges and the format of the attempt log line. RetryWait
 * is called with chosen draws so that each range's smallest and largest wait come out exactly.
 */
#include "client/retry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace tolvex::client {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(RetryWaitTest, RangesDoubleFromAFloorToACap) {
  // The largest possible draw, used to show that any draw lands inside the range rather than
  // overflowing or wrapping past it.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    int attempt;
    microseconds low, high;  // smallest and largest wait
  } cases[] = {
      {1, milliseconds(100), milliseconds(100)},  // 50..100 ms, raised
      {2, milliseconds(100), microseconds(199'999)},
      {3, milliseconds(200), microseconds(399'999)},
      {4, milliseconds(400), microseconds(799'999)},
      {5, milliseconds(800), microseconds(1'599'999)},
      {6, milliseconds(1000), microseconds(1'999'999)},  // capped
      {40, milliseconds(1000), microseconds(1'999'999)},
      {0, milliseconds(100), milliseconds(100)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RetryWait(c.attempt, 0), c.low) << c.attempt;
    // half is t/2 (or 1 where the floor flattens the range). For attempt 3 that is 399999 − 200000
    // + 1 = 200000. A draw of half − 1 is the largest remainder, so it gives the top of the range.
    microseconds half = c.high - c.low + microseconds(1);
    EXPECT_EQ(RetryWait(c.attempt, static_cast<uint64_t>(half.count()) - 1),
              c.high)
        << c.attempt;
    EXPECT_GE(RetryWait(c.attempt, kMax), c.low) << c.attempt;
    EXPECT_LE(RetryWait(c.attempt, kMax), c.high) << c.attempt;
  }
}

TEST(RetryWaitTest, LogLineHasLocalTimeToTheMicrosecond) {
  auto when = std::chrono::system_clock::time_point(
      std::chrono::seconds(1'700'000'000) + microseconds(1234));
  // Only the microsecond part .001234 is fixed. The date and hour depend on the local time zone
  // where the test runs, so the regex accepts any plausible values for them.
  EXPECT_THAT(AttemptLogLine(when, "POST \"http://h/x\": refused", 3),
              testing::MatchesRegex(
                  R"(20[0-9][0-9]/[01][0-9]/[0-3][0-9] [0-2][0-9]:[0-5][0-9]:)"
                  R"([0-5][0-9]\.001234 ERROR POST "http://h/x": refused, )"
                  "Attempt 3\n"));
}

}  // namespace
}  // namespace tolvex::client

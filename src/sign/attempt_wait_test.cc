/*
 * Checks that FormatAttemptWait keeps the full line when it fits, falls back to the attempt alone,
 * and then to empty text.
 */
#include "sign/attempt_wait.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tolvex::sign {
namespace {

using std::chrono::milliseconds;

TEST(FormatAttemptWaitTest, ShortensToTheAttempt) {
  EXPECT_EQ(FormatAttemptWait(3, 6, milliseconds(1560), 80),
            "waiting 1.6 s for attempt 3 of 6");
  // Width 0 counts as 80.
  EXPECT_EQ(FormatAttemptWait(3, 6, milliseconds(1560), 0),
            "waiting 1.6 s for attempt 3 of 6");
  EXPECT_EQ(FormatAttemptWait(2, 6, milliseconds(100), 20), "attempt 2 of 6");
  EXPECT_EQ(FormatAttemptWait(2, 6, milliseconds(100), 10), "");
}

}  // namespace
}  // namespace tolvex::sign

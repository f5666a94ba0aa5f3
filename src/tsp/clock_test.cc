/*
 * Checks the synchronisation verdict on fixed adjtimex results and status words, without asking
 * the kernel.
 */
#include "tsp/clock.h"

#include <gtest/gtest.h>
#include <sys/timex.h>

namespace tolvex::tsp {
namespace {

TEST(ClockSynchronisedTest, TheKernelsVerdict) {
  struct Case {
    const char* reason;
    int result;
    int status;
    bool synchronised;
  };
  // TIME_INS is a non-negative result other than TIME_ERROR, so an announced leap second still
  // counts as synchronised.
  const Case cases[] = {
      {"synchronised", TIME_OK, STA_PLL, true},
      {"a leap second announced", TIME_INS, 0, true},
      {"TIME_ERROR", TIME_ERROR, 0, false},
      {"STA_UNSYNC", TIME_OK, STA_PLL | STA_UNSYNC, false},
      {"the call failed", -1, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClockSynchronisedFrom(c.result, c.status), c.synchronised)
        << c.reason;
  }
}

}  // namespace
}  // namespace tolvex::tsp

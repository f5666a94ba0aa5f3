/*
 * Formats the line shown while the signing client waits between attempts, and returns the callback
 * that draws it. AttemptWaitLine turns the status line on once; each later call of its callback
 * redraws the line at the current width, or erases it when the wait is over.
 */
#include "sign/attempt_wait.h"

#include <cstdio>

#include "base/status_line.h"
#include "input/progress.h"

namespace tolvex::sign {

std::string FormatAttemptWait(int next_attempt, int attempts,
                              std::chrono::microseconds wait, int width) {
  const std::string attempt = "attempt " + std::to_string(next_attempt) +
                              " of " + std::to_string(attempts);
  char seconds[32];
  // One decimal is kept, so a wait of 1560 ms prints as 1.6.
  std::snprintf(seconds, sizeof seconds, "%.1f",
                std::chrono::duration<double>(wait).count());
  return input::FirstFitting(
      {"waiting " + std::string(seconds) + " s for " + attempt, attempt},
      width);
}

client::AttemptWaitFn AttemptWaitLine() {
  if (!input::StderrShowsProgress()) return {};
  EnableStatusLine();
  return [](const client::AttemptWait& w) {
    if (w.over) {
      ClearStatusLine();
    } else {
      DrawStatusLine(FormatAttemptWait(w.next_attempt, w.attempts, w.wait,
                                       input::StderrWidth()));
    }
  };
}

}  // namespace tolvex::sign

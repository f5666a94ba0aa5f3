#ifndef TOLVEX_SIGN_ATTEMPT_WAIT_H_
#define TOLVEX_SIGN_ATTEMPT_WAIT_H_

#include <chrono>
#include <string>

#include "client/retry.h"

// The line of the waits between the signing service's attempts: the status
// line of standard error (base/status_line.h), drawn only when standard
// error shows progress.
namespace tolvex::sign {

// Shows "waiting N.N s for attempt K of M" as the status line while the
// signing service client waits between attempts, when standard error shows
// progress, and erases it when the wait ends; restores the client's previous
// wait hook when it goes.
class AttemptWaitLine {
 public:
  AttemptWaitLine();
  ~AttemptWaitLine();
  AttemptWaitLine(const AttemptWaitLine&) = delete;
  AttemptWaitLine& operator=(const AttemptWaitLine&) = delete;

 private:
  bool installed_ = false;
  client::AttemptWaitHook previous_;
};

// The text of that line in at most width - 1 columns (width 0: 80): "waiting
// 1.6 s for attempt 3 of 6", else "attempt 3 of 6", else "".
std::string FormatAttemptWait(int next_attempt, int attempts,
                              std::chrono::microseconds wait, int width);

}  // namespace tolvex::sign

#endif  // TOLVEX_SIGN_ATTEMPT_WAIT_H_

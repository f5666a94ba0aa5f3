#ifndef TOLVEX_SIGN_ATTEMPT_WAIT_H_
#define TOLVEX_SIGN_ATTEMPT_WAIT_H_

#include <chrono>
#include <string>

#include "client/records.h"

// The line of the waits between the signing service's attempts: the status
// line of standard error (base/status_line.h), drawn only when standard
// error shows progress.
namespace tolvex::sign {

// The callback for the client's Config::on_attempt_wait of a signing run:
// shows "waiting N.N s for attempt K of M" as the status line while the
// client waits between attempts and erases it when the wait ends. Empty
// when standard error shows no progress; otherwise the status line is
// turned on here, so call it before any thread draws.
client::AttemptWaitFn AttemptWaitLine();

// The text of that line in at most width - 1 columns (width 0: 80): "waiting
// 1.6 s for attempt 3 of 6", else "attempt 3 of 6", else "".
std::string FormatAttemptWait(int next_attempt, int attempts,
                              std::chrono::microseconds wait, int width);

}  // namespace tolvex::sign

#endif  // TOLVEX_SIGN_ATTEMPT_WAIT_H_

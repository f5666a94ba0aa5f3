#ifndef TOLVEX_CLIENT_RETRY_H_
#define TOLVEX_CLIENT_RETRY_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Waits between the attempts of an exchange and the log of failed attempts.
namespace tolvex::client {

// The wait after failed attempt k (counted from 1) before the next one:
// with t = min(2000 ms, 100 ms * 2^(k-1)), t/2 plus random modulo t/2, and
// at least 100 ms.
std::chrono::microseconds RetryWait(int failed_attempt, uint64_t random);

// A uniformly drawn number from the process-wide random source, which is
// seeded from the clock and guarded by its own lock.
uint64_t RandomDraw();

// The standard error line of failed attempt n at local time `when`:
// "YYYY/MM/DD hh:mm:ss.uuuuuu ERROR <error>, Attempt <n>" and a newline.
std::string AttemptLogLine(std::chrono::system_clock::time_point when,
                           std::string_view error, int attempt);

// A wait between two attempts of an exchange, as told to the wait hook.
struct AttemptWait {
  int next_attempt = 0;  // the attempt waited for, counted from 1
  int attempts = 0;      // the most attempts the exchange makes
  std::chrono::microseconds wait{0};
  bool over = false;  // false: the wait begins; true: it has ended
};
using AttemptWaitHook = std::function<void(const AttemptWait&)>;

// Installs the process-wide hook told on the exchanging thread before and
// after each wait between attempts (empty: none), and returns the one it
// replaces. Set it while no exchange runs. The client prints nothing for it.
AttemptWaitHook SetAttemptWaitHook(AttemptWaitHook hook);

// Tells the installed hook, if any, about w.
void NotifyAttemptWait(const AttemptWait& w);

}  // namespace tolvex::client

#endif  // TOLVEX_CLIENT_RETRY_H_

#ifndef TOLVEX_CLIENT_RETRY_H_
#define TOLVEX_CLIENT_RETRY_H_

#include <chrono>
#include <cstdint>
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

}  // namespace tolvex::client

#endif  // TOLVEX_CLIENT_RETRY_H_

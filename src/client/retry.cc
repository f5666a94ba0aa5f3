/*
 * Gives the pieces the exchange's retry loop uses between attempts: the length of the wait after a
 * failed attempt, a shared source of random numbers for that wait, and the standard-error line
 * written for each failed attempt. RetryWait is a pure function of the attempt number and a random
 * draw, which RandomDraw supplies. AttemptLogLine formats a line from a time point the caller
 * passes in.
 */
#include "client/retry.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <random>

namespace tolvex::client {

std::chrono::microseconds RetryWait(int failed_attempt, uint64_t random) {
  using std::chrono::microseconds;
  constexpr int64_t kBase = 100'000;
  constexpr int64_t kCap = 2'000'000;
  constexpr int64_t kFloor = 100'000;
  // 100 ms * 2^5 is past the cap already; larger shifts would overflow.
  int shift = std::clamp(failed_attempt - 1, 0, 5);
  // For k = 4 the shift is 3, so t = 800000 µs. From k = 6 on, t is held at the 2000000 µs cap.
  int64_t t = std::min(kCap, kBase << shift);
  int64_t half = t / 2;
  int64_t wait =
      half + static_cast<int64_t>(random % static_cast<uint64_t>(half));
  // The floor only matters for k ≤ 1. There, t is 100000 and the wait would lie in 50000..99999
  // µs, so every draw is raised to exactly 100 ms.
  return microseconds(std::max(wait, kFloor));
}

uint64_t RandomDraw() {
  // Both statics are built once, on first call; the language makes that first initialisation
  // thread-safe. The engine itself is not safe to share, so each draw takes the lock.
  static std::mutex mu;
  static std::mt19937_64 engine(static_cast<uint64_t>(
      std::chrono::system_clock::now().time_since_epoch().count()));
  std::lock_guard<std::mutex> lock(mu);
  return engine();
}

std::string AttemptLogLine(std::chrono::system_clock::time_point when,
                           std::string_view error, int attempt) {
  auto since_epoch = when.time_since_epoch();
  // floor rather than duration_cast is used so that the sub-second remainder is never negative,
  // which keeps the printed microseconds within 000000..999999 even for times before the epoch.
  auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - secs);
  time_t t = static_cast<time_t>(secs.count());
  struct tm local;
  // localtime_r fills the caller's struct rather than a shared buffer, so concurrent log lines do
  // not overwrite each other's fields.
  localtime_r(&t, &local);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d.%06lld",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<long long>(micros.count()));
  std::string line = stamp;
  line += " ERROR ";
  line += error;
  line += ", Attempt ";
  line += std::to_string(attempt);
  line += '\n';
  return line;
}

}  // namespace tolvex::client

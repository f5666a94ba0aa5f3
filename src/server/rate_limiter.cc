/*
 * Keeps one token bucket per appid under a mutex; a new bucket starts full at burst, and each Take
 * refills it by elapsed time before taking.
 */
#include "server/rate_limiter.h"

#include <algorithm>
#include <cmath>

namespace tolvex::server {

bool RateLimiter::Take(const std::string& appid, double rate, double burst,
                       double now, int* retry_after) {
  if (rate <= 0) return true;
  burst = std::max(burst, 1.0);
  std::lock_guard<std::mutex> lock(mu_);
  auto [it, fresh] = buckets_.try_emplace(appid, Bucket{burst, now});
  Bucket& b = it->second;
  if (!fresh) {
    // With rate 2, burst 5 and 0.2 tokens, 1.5 s later gives min(5, 0.2 + 3) = 3.2.
    b.tokens = std::min(burst, b.tokens + (now - b.last) * rate);
    b.last = now;
  }
  if (b.tokens >= 1.0) {
    b.tokens -= 1.0;
    return true;
  }
  *retry_after =
      std::max(1, static_cast<int>(std::ceil((1.0 - b.tokens) / rate)));
  return false;
}

}  // namespace tolvex::server

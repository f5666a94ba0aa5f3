#ifndef TOLVEX_SERVER_RATE_LIMITER_H_
#define TOLVEX_SERVER_RATE_LIMITER_H_

#include <map>
#include <mutex>
#include <string>

namespace tolvex::server {

// A token bucket per application identifier: rate tokens a second, at most
// burst held. Take may be called from any thread.
class RateLimiter {
 public:
  // Takes one token of appid's bucket (rate per second, burst capacity) at
  // now (seconds, any monotonic origin). True when one was there; otherwise
  // *retry_after gets the whole seconds until one is. rate <= 0: no limit.
  bool Take(const std::string& appid, double rate, double burst, double now,
            int* retry_after);

 private:
  struct Bucket {
    double tokens;
    double last;
  };
  std::mutex mu_;
  std::map<std::string, Bucket> buckets_;
};

}  // namespace tolvex::server

#endif  // TOLVEX_SERVER_RATE_LIMITER_H_

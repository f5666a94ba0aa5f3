#ifndef TOLVEX_CLIENT_RECORDS_H_
#define TOLVEX_CLIENT_RECORDS_H_

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

// The plain records of the signing service client; the request and answer
// bodies are protocol/records.h.
namespace tolvex::client {

// The time limit per attempt of a Config that sets none, in milliseconds.
inline constexpr int kDefaultReqTimeoutMs = 5000;

// What the signing run asks of the client: further attempts after a failed
// first one, and the time limit per attempt in milliseconds.
inline constexpr int kSigningRunRetry = 5;
inline constexpr int kSigningRunReqTimeoutMs = 15000;

// A wait between two attempts of an exchange, as told to on_attempt_wait.
struct AttemptWait {
  int next_attempt = 0;  // the attempt waited for, counted from 1
  int attempts = 0;      // the most attempts the exchange makes
  std::chrono::microseconds wait{0};
  bool over = false;  // false: the wait begins; true: it has ended
};
using AttemptWaitFn = std::function<void(const AttemptWait&)>;

// Settings of the client, owned by the caller.
struct Config {
  std::string Host;    // base URL: scheme, host, port, optional path prefix
  int Retry = 0;       // further attempts after a failed first one
  int ReqTimeout = 0;  // milliseconds per attempt; 0: kDefaultReqTimeoutMs
  bool Debug = false;  // dump every request and answer to standard error
  std::string AppID;
  std::string Secret;  // only ever used inside the request signature
  // Ours, beside the design's members: told before and after each wait between
  // attempts, on the thread that calls the service object, which prints
  // nothing for it. Empty: nothing is told.
  AttemptWaitFn on_attempt_wait;
};

// Request headers: name to its list of values.
using Header = std::map<std::string, std::vector<std::string>>;

}  // namespace tolvex::client

#endif  // TOLVEX_CLIENT_RECORDS_H_

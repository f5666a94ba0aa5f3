#ifndef TOLVEX_SERVER_REFUSAL_H_
#define TOLVEX_SERVER_REFUSAL_H_

#include <string_view>

// Why the HTTP layer refuses a request before it reaches a handler, and what
// each reason answers: decided here alone.
namespace tolvex::server {

enum class Refusal {
  kMalformed,        // not a request we read: bad head, framing, no HTTP
  kTooLarge,         // a body above the limit, declared or sent
  kHeadersTooLarge,  // a head above the limit
  kTimedOut,         // the request did not arrive within the read limit
  kBusy,             // every worker and the queue are taken
  kShuttingDown,     // the same while draining
  kNotFound,         // no such path
  kPerClient,        // more connections from the peer's address than allowed
};

// What a refusal answers: the HTTP status (also the protocol's code), the
// message, the outcome of its audit line and metric, Retry-After seconds
// when not 0, and whether it is audited at all (a connection refused before
// any request was read is counted and logged, not audited).
struct RefusalAnswer {
  int status;
  std::string_view message;
  std::string_view outcome;
  int retry_after;
  bool audited;
};

RefusalAnswer AnswerOf(Refusal why);

}  // namespace tolvex::server

#endif  // TOLVEX_SERVER_REFUSAL_H_

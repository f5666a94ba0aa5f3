/*
 * Maps each reason the HTTP layer refuses a request to its fixed status, message, outcome,
 * Retry-After and audit flag.
 */
#include "server/refusal.h"

#include "server/sign_handler.h"

namespace tolvex::server {

RefusalAnswer AnswerOf(Refusal why) {
  switch (why) {
    case Refusal::kMalformed:
      return {400, msg::kBadRequest, "bad_request", 0, true};
    case Refusal::kTooLarge:
      return {413, msg::kBodyTooLarge, "too_large", 0, true};
    case Refusal::kHeadersTooLarge:
      return {431, msg::kHeadersTooLarge, "headers_too_large", 0, true};
    case Refusal::kTimedOut:
      return {408, msg::kTimeout, "timeout", 0, true};
    case Refusal::kBusy:
      return {503, msg::kBusy, "busy", 1, true};
    case Refusal::kShuttingDown:
      return {503, msg::kShuttingDown, "busy", 1, true};
    case Refusal::kNotFound:
      return {404, msg::kNotFound, "not_found", 0, true};
    case Refusal::kPerClient:
      return {503, msg::kBusy, "busy", 1, false};
  }
  // Reached only for a value outside the listed enumerators, answered as an unaudited-free 500
  // with the bad-request text.
  return {500, msg::kBadRequest, "bad_request", 0, true};
}

}  // namespace tolvex::server

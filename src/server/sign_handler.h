#ifndef TOLVEX_SERVER_SIGN_HANDLER_H_
#define TOLVEX_SERVER_SIGN_HANDLER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "server/audit_log.h"
#include "server/keyring.h"
#include "server/memory_repeat_store.h"
#include "server/metrics.h"
#include "server/rate_limiter.h"
#include "server/repeat_store.h"
#include "server/server_config.h"

// The signing endpoint: authentication, authorisation, limits, the
// signature and the audit line of each request.
namespace tolvex::server {

// The refusals and their protocol messages; each answer carries one of
// these texts with a non-zero code (the HTTP status).
namespace msg {
inline constexpr std::string_view kUnknownAppid = "unknown appid";
inline constexpr std::string_view kStaleTimestamp =
    "timestamp out of range: the client's clock and the server's disagree";
inline constexpr std::string_view kBadSignatureHeader =
    "malformed X-Zyv-Signature header";
inline constexpr std::string_view kReplayed =
    "replayed request: this request signature was used before";
inline constexpr std::string_view kInvalidBody = "invalid request body";
inline constexpr std::string_view kSignatureMismatch = "signature mismatch";
inline constexpr std::string_view kRateLimited = "rate limit exceeded";
inline constexpr std::string_view kCertNotAllowed =
    "cert_number not permitted for this appid";
inline constexpr std::string_view kInvalidData =
    "invalid data: it must be base64 of a 32-byte SHA-256 digest";
inline constexpr std::string_view kInvalidChunkData =
    "invalid chunk_data: it must be empty or base64 of a 32-byte digest";
inline constexpr std::string_view kInvalidTsaType =
    "invalid tsa_type: it must be -1, 0 or 1";
inline constexpr std::string_view kTsaUnavailable =
    "time-stamp authority unavailable: nothing is signed, retry later";
inline constexpr std::string_view kSigningFailed =
    "signing failed: the key is not available";
inline constexpr std::string_view kAuditFailed =
    "audit log unavailable: nothing is signed";
inline constexpr std::string_view kReplayCacheFull =
    "server busy: too many recent requests, retry later";
inline constexpr std::string_view kRepeatStoreUnavailable =
    "repeat store unavailable: nothing is signed, retry later";
inline constexpr std::string_view kBodyTooLarge = "request body too large";
inline constexpr std::string_view kHeadersTooLarge =
    "request headers too large";
inline constexpr std::string_view kTimeout =
    "request timed out: it did not arrive within the read time limit";
inline constexpr std::string_view kBusy = "server busy, retry later";
inline constexpr std::string_view kShuttingDown = "server shutting down, retry";
inline constexpr std::string_view kNotFound = "not found";
inline constexpr std::string_view kBadRequest = "malformed HTTP request";
}  // namespace msg

// One request to the signing path as received.
struct Incoming {
  std::string appid;      // X-Zyv-Appid
  std::string timestamp;  // X-Zyv-Timestamp
  std::string signature;  // X-Zyv-Signature
  std::string_view body;
  std::string peer;           // the connection's peer address
  std::string forwarded_for;  // X-Forwarded-For, as claimed
  std::chrono::steady_clock::time_point arrived;
};

// The answer: HTTP status, JSON body, and Retry-After seconds when not 0.
struct Reply {
  int status = 200;
  std::string body;
  int retry_after = 0;
  std::string outcome;  // metrics label and audit outcome
};

// The JSON of a refusal: {"code":CODE,"message":"TEXT","data":null}.
std::string ErrorJson(int code, std::string_view message);

class SignHandler {
 public:
  // Requests signed within the time-stamp window are kept in store; null
  // makes a MemoryRepeatStore of limits' replay cache bounds, shared
  // evenly among the clients of the keyring in force.
  SignHandler(std::string node, Limits limits, AuditLog* audit,
              Metrics* metrics, std::shared_ptr<RepeatStore> store = nullptr);

  // The keys and clients in force; replaced whole on reload. SetKeyring
  // also shows each key's readiness in the metrics. Any thread.
  void SetKeyring(std::shared_ptr<const Keyring> ring);
  std::shared_ptr<const Keyring> keyring() const;

  // Sets key's readiness (what /readyz answers) and, when key is one of the
  // keys in force, its tolvex_sign_key_ready metric, together. Any thread.
  void SetKeyReady(LoadedKey& key, bool ready);

  // Checks, signs and audits one request at Unix time now. An exact
  // repeat of a request signed within the window (the same appid, request
  // signature and body) gets the first answer, after waiting for it until
  // read_timeout_ms from its own first byte when the first is still being
  // signed. Never throws. Any thread.
  Reply Handle(const Incoming& in, int64_t now);

  // A refusal made before the request reached Handle (too large, timed
  // out, queue full, ...): audited like any other. status is the HTTP
  // status and the code.
  Reply Refuse(const Incoming& in, int status, std::string_view message,
               std::string outcome, int retry_after = 0);

  const std::string& node() const { return node_; }
  // The store of signed requests, whose health /readyz may report.
  RepeatStore& repeat_store() const { return *store_; }

 private:
  struct Facts;  // what is known of a request, for its audit line
  Reply Finish(const Incoming& in, Facts& facts, Reply reply);

  const std::string node_;
  const Limits limits_;
  AuditLog* audit_;
  Metrics* metrics_;
  std::shared_ptr<RepeatStore> store_;
  MemoryRepeatStore* own_store_ = nullptr;  // store_, when made here
  const std::string id_prefix_;             // names this handler's audit lines
  std::atomic<uint64_t> signed_ = 0;
  RateLimiter rate_;
  mutable std::mutex ring_mu_;
  std::shared_ptr<const Keyring> ring_;
};

}  // namespace tolvex::server

#endif  // TOLVEX_SERVER_SIGN_HANDLER_H_

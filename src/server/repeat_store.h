#ifndef TOLVEX_SERVER_REPEAT_STORE_H_
#define TOLVEX_SERVER_REPEAT_STORE_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/status.h"

// Where the signing endpoint keeps the request signatures it has signed,
// and their first answers, so that a replay is refused and an exact repeat
// gets the first answer, on one node or across nodes.
namespace tolvex::server {

// An entry's key: the appid and the request signature (X-Zyv-Signature's
// bytes); its body digest is the SHA-256 of the request body.
struct RepeatKey {
  std::string appid;
  Bytes signature;
};

// The first answer of a request, kept so that an exact repeat gets it.
struct StoredAnswer {
  int status = 200;
  std::string body;      // the JSON answer as sent
  std::string audit_id;  // how the first audit line is named (its request id /
                         // sequence)
};

class RepeatStore {
 public:
  enum class ClaimKind {
    kClaimed,      // new: the caller signs, then Complete or Release
    kRepeat,       // an exact repeat of a completed request: answer is set
    kInFlight,     // an exact repeat of one being signed now: call Wait
    kConflict,     // same signature, another body: refuse as replayed
    kFull,         // this appid's share is full: 503 busy
    kUnavailable,  // the store cannot be reached: 503, fail closed
  };
  struct Claim {
    ClaimKind kind;
    StoredAnswer answer;  // for kRepeat
  };
  virtual ~RepeatStore() = default;
  // Claims key for body_digest until expires (Unix seconds). Any thread.
  virtual Claim TryClaim(const RepeatKey& key, ByteView body_digest,
                         int64_t expires, int64_t now) = 0;
  // Records the answer of a claimed request that was signed and audited.
  virtual Status Complete(const RepeatKey& key, const StoredAnswer& answer) = 0;
  // Drops a claim whose request was refused or failed, so a retry is signed.
  virtual void Release(const RepeatKey& key) = 0;
  // Waits for an in-flight claim until deadline: kRepeat when it completed,
  // kClaimed when it was released and this caller now holds it, kInFlight
  // when the deadline passed, kUnavailable when the store failed.
  virtual Claim Wait(const RepeatKey& key, ByteView body_digest,
                     int64_t expires,
                     std::chrono::steady_clock::time_point deadline) = 0;
  // Whether the store can be reached now (for /readyz and the metric).
  virtual bool Healthy() const = 0;
};

}  // namespace tolvex::server

#endif  // TOLVEX_SERVER_REPEAT_STORE_H_

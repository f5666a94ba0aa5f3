#ifndef TOLVEX_SERVER_MEMORY_REPEAT_STORE_H_
#define TOLVEX_SERVER_MEMORY_REPEAT_STORE_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "server/repeat_store.h"

namespace tolvex::server {

// The repeat store of one process, in memory. Its two bounds, entries and
// bytes of kept answers, are split evenly among the appids it is told of
// (ShareAmong), so that one client can fill only its own share: a claim
// beyond an appid's entries is kFull, and beyond its bytes the appid's
// oldest answers are dropped (their key stays; an exact repeat of one is
// claimed and signed anew). Entries go when their expiry has passed. Every
// method may be called from any thread; it is never unavailable.
class MemoryRepeatStore : public RepeatStore {
 public:
  // At most max_entries entries and max_answer_bytes of answers in all,
  // each appid a share of them (one appid until ShareAmong says more).
  MemoryRepeatStore(size_t max_entries, size_t max_answer_bytes);

  // Splits the bounds evenly among appids (at least 1). Entries held
  // beyond a new, smaller share stay until they expire.
  void ShareAmong(size_t appids);

  Claim TryClaim(const RepeatKey& key, ByteView body_digest, int64_t expires,
                 int64_t now) override;
  Status Complete(const RepeatKey& key, const StoredAnswer& answer) override;
  void Release(const RepeatKey& key) override;
  Claim Wait(const RepeatKey& key, ByteView body_digest, int64_t expires,
             std::chrono::steady_clock::time_point deadline) override;
  bool Healthy() const override { return true; }

  // The entries held, answered or not, and the bytes of their answers.
  size_t size() const;
  size_t answer_bytes() const;

 private:
  enum class State {
    kInFlight,  // claimed, being signed
    kAnswered,  // signed: answer holds the first answer
    kDropped,   // signed, but its answer was dropped for room
  };
  struct Entry {
    std::string appid;
    Bytes digest;
    int64_t expires = 0;
    State state = State::kInFlight;
    StoredAnswer answer;
    uint64_t answered_seq = 0;  // its place among its appid's answers
  };
  // What one appid holds: its entries and its answers, oldest first.
  struct Share {
    size_t entries = 0;
    size_t answer_bytes = 0;
    std::map<uint64_t, std::string> answers;  // answered_seq -> entry name
  };

  static std::string Name(const RepeatKey& key);
  // Under mu_: the claim of name for body_digest (a new entry when there
  // is none and the appid's share has room).
  Claim ClaimLocked(const std::string& name, const RepeatKey& key,
                    ByteView body_digest, int64_t expires);
  void ExpireLocked(int64_t now);
  void EraseLocked(std::unordered_map<std::string, Entry>::iterator it);
  void DropAnswerLocked(Share& share, Entry& entry);

  const size_t max_entries_;
  const size_t max_answer_bytes_;
  mutable std::mutex mu_;
  std::condition_variable changed_;  // an entry was answered or released
  size_t appids_ = 1;
  uint64_t next_seq_ = 0;
  size_t answer_bytes_ = 0;
  std::unordered_map<std::string, Entry> entries_;
  std::set<std::pair<int64_t, std::string>> by_expiry_;
  std::unordered_map<std::string, Share> shares_;
};

}  // namespace tolvex::server

#endif  // TOLVEX_SERVER_MEMORY_REPEAT_STORE_H_

#ifndef TOLVEX_SERVER_REPLAY_CACHE_H_
#define TOLVEX_SERVER_REPLAY_CACHE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_set>

#include "base/bytes.h"

namespace tolvex::server {

// The request signatures accepted within the time-stamp window, so that a
// request sent again is refused. Memory is bounded by capacity entries of a
// few dozen bytes. All methods may be called from any thread.
class ReplayCache {
 public:
  enum class Result { kAdded, kSeen, kFull };

  // Entries are kept until now passes their time-stamp + window seconds.
  ReplayCache(size_t capacity, int64_t window_seconds);

  // True when signature was added and has not expired at now.
  bool Seen(ByteView signature, int64_t now);
  // Adds signature, sent with time-stamp ts, at now: kSeen when it is there
  // already, kFull when capacity unexpired entries are held.
  Result Add(ByteView signature, int64_t ts, int64_t now);
  size_t size();

 private:
  using Key = std::array<uint8_t, 16>;
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  struct Entry {
    Key key;
    int64_t expires;
  };
  static Key KeyOf(ByteView signature);
  void Expire(int64_t now);

  const size_t capacity_;
  const int64_t window_;
  std::mutex mu_;
  std::unordered_set<Key, KeyHash> keys_;
  // In order of addition; an entry leaves when every earlier one has left
  // and it has expired, so the queue holds at most 2 windows of arrivals.
  std::deque<Entry> order_;
};

}  // namespace tolvex::server

#endif  // TOLVEX_SERVER_REPLAY_CACHE_H_

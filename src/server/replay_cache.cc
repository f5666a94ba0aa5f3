#include "server/replay_cache.h"

#include <algorithm>
#include <cstring>

namespace tolvex::server {

ReplayCache::ReplayCache(size_t capacity, int64_t window_seconds)
    : capacity_(capacity), window_(window_seconds) {
  keys_.reserve(std::min<size_t>(capacity, 1 << 16));
}

size_t ReplayCache::KeyHash::operator()(const Key& k) const {
  // The key is a cryptographic digest already: its first bytes hash it.
  size_t h;
  std::memcpy(&h, k.data(), sizeof h);
  return h;
}

ReplayCache::Key ReplayCache::KeyOf(ByteView signature) {
  Key k{};
  std::memcpy(k.data(), signature.data(), std::min(k.size(), signature.size()));
  return k;
}

void ReplayCache::Expire(int64_t now) {
  while (!order_.empty() && order_.front().expires < now) {
    keys_.erase(order_.front().key);
    order_.pop_front();
  }
}

bool ReplayCache::Seen(ByteView signature, int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  Expire(now);
  return keys_.count(KeyOf(signature)) > 0;
}

ReplayCache::Result ReplayCache::Add(ByteView signature, int64_t ts,
                                     int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  Expire(now);
  Key k = KeyOf(signature);
  if (keys_.count(k) > 0) return Result::kSeen;
  if (keys_.size() >= capacity_) return Result::kFull;
  keys_.insert(k);
  // A later time-stamp keeps the entry longer; never shorter than the
  // entries before it, so that the queue stays in expiry order.
  int64_t expires = std::max(ts, now) + window_;
  if (!order_.empty()) expires = std::max(expires, order_.back().expires);
  order_.push_back(Entry{k, expires});
  return Result::kAdded;
}

size_t ReplayCache::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return keys_.size();
}

}  // namespace tolvex::server

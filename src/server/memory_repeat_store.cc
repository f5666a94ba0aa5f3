/*
 * Implements an in-memory record, guarded by one mutex, of which signing requests (appid plus
 * signature) are being signed, answered with a stored answer, or answered with the answer later
 * dropped. A caller claims with TryClaim, signs, then calls Complete to store the answer or
 * Release to give the claim up; a duplicate request can block in Wait until the first one
 * finishes. entries_, by_expiry_ and the per-appid shares_ must change together, and EraseLocked
 * and DropAnswerLocked are the only paths that take things out of them. The condition variable
 * changed_ wakes waiters whenever an entry is answered or released.
 */
#include "server/memory_repeat_store.h"

#include <algorithm>

namespace tolvex::server {

MemoryRepeatStore::MemoryRepeatStore(size_t max_entries,
                                     size_t max_answer_bytes)
    : max_entries_(max_entries), max_answer_bytes_(max_answer_bytes) {}

void MemoryRepeatStore::ShareAmong(size_t appids) {
  std::lock_guard<std::mutex> lock(mu_);
  // Zero becomes 1, so the later divisions by appids_ never divide by zero.
  appids_ = std::max<size_t>(appids, 1);
}

std::string MemoryRepeatStore::Name(const RepeatKey& key) {
  // The appid's length first, so that no appid and signature run into
  // another pair's.
  std::string name = std::to_string(key.appid.size()) + ":" + key.appid;
  name.append(key.signature.begin(), key.signature.end());
  return name;
}

void MemoryRepeatStore::DropAnswerLocked(Share& share, Entry& entry) {
  // Both the appid's total and the store's total drop by the same bytes, and the entry stays with
  // its digest, so a later conflict is still detected.
  const size_t bytes = entry.answer.body.size() + entry.answer.audit_id.size();
  share.answer_bytes -= bytes;
  answer_bytes_ -= bytes;
  share.answers.erase(entry.answered_seq);
  entry.answer = StoredAnswer{};
  entry.state = State::kDropped;
}

void MemoryRepeatStore::EraseLocked(
    std::unordered_map<std::string, Entry>::iterator it) {
  Entry& entry = it->second;
  auto share = shares_.find(entry.appid);
  if (entry.state == State::kAnswered) DropAnswerLocked(share->second, entry);
  // A share is removed with its last entry, so shares_ holds only appids that still have entries.
  if (--share->second.entries == 0) shares_.erase(share);
  // The expiry key is read from the entry before entries_.erase invalidates it.
  by_expiry_.erase({entry.expires, it->first});
  entries_.erase(it);
}

void MemoryRepeatStore::ExpireLocked(int64_t now) {
  // An entry lives while its request's time-stamp is inside the window:
  // through its expiry second.
  while (!by_expiry_.empty() && by_expiry_.begin()->first < now) {
    EraseLocked(entries_.find(by_expiry_.begin()->second));
  }
}

RepeatStore::Claim MemoryRepeatStore::ClaimLocked(const std::string& name,
                                                  const RepeatKey& key,
                                                  ByteView body_digest,
                                                  int64_t expires) {
  auto it = entries_.find(name);
  if (it != entries_.end()) {
    Entry& entry = it->second;
    // The same key with a different body is a conflict whatever state the entry is in.
    if (!Equal(entry.digest, body_digest)) return {ClaimKind::kConflict, {}};
    switch (entry.state) {
      case State::kAnswered:
        return {ClaimKind::kRepeat, entry.answer};
      case State::kInFlight:
        return {ClaimKind::kInFlight, {}};
      case State::kDropped:
        // Signed before, but nothing kept to answer with: it is signed
        // anew, as the same authentic request.
        entry.state = State::kInFlight;
        return {ClaimKind::kClaimed, {}};
    }
  }
  Share& share = shares_[key.appid];
  // E.g. max_entries 1000 over 3 appids allows 333 each, and at least 1 even with more appids than
  // entries.
  if (share.entries >= std::max<size_t>(max_entries_ / appids_, 1)) {
    return {ClaimKind::kFull, {}};
  }
  ++share.entries;
  Entry entry;
  entry.appid = key.appid;
  entry.digest.assign(body_digest.begin(), body_digest.end());
  entry.expires = expires;
  entries_.emplace(name, std::move(entry));
  by_expiry_.emplace(expires, name);
  return {ClaimKind::kClaimed, {}};
}

RepeatStore::Claim MemoryRepeatStore::TryClaim(const RepeatKey& key,
                                               ByteView body_digest,
                                               int64_t expires, int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  // Expiry runs only here; Wait and Complete do not expire entries.
  ExpireLocked(now);
  return ClaimLocked(Name(key), key, body_digest, expires);
}

Status MemoryRepeatStore::Complete(const RepeatKey& key,
                                   const StoredAnswer& answer) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(Name(key));
  // Gone: it expired while it was signed, and no repeat can come any more.
  if (it == entries_.end() || it->second.state != State::kInFlight) {
    return OkStatus();
  }
  Entry& entry = it->second;
  Share& share = shares_[entry.appid];
  entry.state = State::kAnswered;
  entry.answer = answer;
  // The sequence only grows, so each share's answers map iterates oldest first.
  entry.answered_seq = next_seq_++;
  const size_t bytes = answer.body.size() + answer.audit_id.size();
  share.answer_bytes += bytes;
  answer_bytes_ += bytes;
  share.answers.emplace(entry.answered_seq, it->first);
  // The appid's oldest answers make room; a repeat of one is signed anew.
  const size_t room = max_answer_bytes_ / appids_;
  while (share.answer_bytes > room && !share.answers.empty()) {
    DropAnswerLocked(share, entries_.at(share.answers.begin()->second));
  }
  changed_.notify_all();
  return OkStatus();
}

void MemoryRepeatStore::Release(const RepeatKey& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(Name(key));
  // Only an in-flight claim is given up; erasing it lets the next identical request claim and
  // sign.
  if (it == entries_.end() || it->second.state != State::kInFlight) return;
  EraseLocked(it);
  changed_.notify_all();
}

RepeatStore::Claim MemoryRepeatStore::Wait(
    const RepeatKey& key, ByteView body_digest, int64_t expires,
    std::chrono::steady_clock::time_point deadline) {
  const std::string name = Name(key);
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    // Re-claims after each wake-up, which also covers spurious wake-ups; if the first claim was
    // released in the meantime, this call takes a fresh claim and returns kClaimed.
    Claim claim = ClaimLocked(name, key, body_digest, expires);
    if (claim.kind != ClaimKind::kInFlight) return claim;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // After the deadline, one last claim decides; it can still be kInFlight.
      return ClaimLocked(name, key, body_digest, expires);
    }
  }
}

size_t MemoryRepeatStore::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

size_t MemoryRepeatStore::answer_bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return answer_bytes_;
}

}  // namespace tolvex::server

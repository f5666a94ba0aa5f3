#include "server/redis_repeat_store.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <thread>

namespace tolvex::server {
namespace {

using Kind = RepeatStore::ClaimKind;

// KEYS: entry, appid index. ARGV: pending value, seconds to live, now,
// the appid's share, expiry, signature hex. Answers {0} claimed, {1, value}
// taken already, {2} the appid's share is full.
constexpr char kClaimScript[] = R"lua(
local v = redis.call('GET', KEYS[1])
if v then return {1, v} end
redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', ARGV[3])
if redis.call('ZCARD', KEYS[2]) >= tonumber(ARGV[4]) then return {2} end
redis.call('SET', KEYS[1], ARGV[1], 'NX', 'EX', ARGV[2])
redis.call('ZADD', KEYS[2], ARGV[5], ARGV[6])
if redis.call('TTL', KEYS[2]) < tonumber(ARGV[2]) then
  redis.call('EXPIRE', KEYS[2], ARGV[2])
end
return {0}
)lua";

// KEYS: entry. ARGV: our pending value, the done value. Keeps the entry's
// time to live; 1 when stored (or stored before), 0 when the claim is gone.
constexpr char kCompleteScript[] = R"lua(
local v = redis.call('GET', KEYS[1])
if v == ARGV[2] then return 1 end
if v ~= ARGV[1] then return 0 end
local ttl = redis.call('PTTL', KEYS[1])
if ttl <= 0 then return 0 end
redis.call('SET', KEYS[1], ARGV[2], 'PX', ttl)
return 1
)lua";

// KEYS: entry, appid index. ARGV: our pending value, signature hex.
constexpr char kReleaseScript[] = R"lua(
if redis.call('GET', KEYS[1]) == ARGV[1] then
  redis.call('DEL', KEYS[1])
  redis.call('ZREM', KEYS[2], ARGV[2])
  return 1
end
return 0
)lua";

constexpr std::string_view kPending = "pending ";
constexpr std::string_view kDone = "done ";

std::string NewInstance() {
  uint8_t bytes[12];
  if (RAND_bytes(bytes, sizeof bytes) == 1) return HexLower(bytes);
  // Unique enough among the nodes of one store without the generator.
  return std::to_string(::getpid()) + "." + std::to_string(std::time(nullptr));
}

// The next space-separated word of text from *at on.
std::string_view Word(std::string_view text, size_t* at) {
  size_t end = text.find(' ', *at);
  if (end == std::string_view::npos) end = text.size();
  std::string_view w = text.substr(*at, end - *at);
  *at = std::min(end + 1, text.size());
  return w;
}

}  // namespace

RedisRepeatStore::RedisRepeatStore(RedisStoreOptions options, Metrics* metrics)
    : options_(std::move(options)),
      instance_(NewInstance()),
      client_(options_.endpoint, metrics) {}

std::string RedisRepeatStore::EntryKey(const RepeatKey& key) const {
  // The signature's hex has no ':', so no two (appid, signature) pairs
  // share a key whatever the appid holds.
  return options_.key_namespace + ":entry:" + key.appid + ":" +
         HexLower(key.signature);
}

std::string RedisRepeatStore::AppidKey(const std::string& appid) const {
  return options_.key_namespace + ":appid:" + appid;
}

bool RedisRepeatStore::Healthy() const { return client_.up(); }

RepeatStore::Claim RedisRepeatStore::Judge(const std::string& value,
                                           const std::string& digest_hex,
                                           const std::string& owner) const {
  std::string_view v = value;
  size_t at = 0;
  if (v.starts_with(kPending)) {
    at = kPending.size();
    if (Word(v, &at) != digest_hex) return {Kind::kConflict, {}};
    return {v.substr(at) == owner ? Kind::kClaimed : Kind::kInFlight, {}};
  }
  if (v.starts_with(kDone)) {
    at = kDone.size();
    if (Word(v, &at) != digest_hex) return {Kind::kConflict, {}};
    std::string status(Word(v, &at));
    std::string length(Word(v, &at));
    Claim c{Kind::kRepeat, {}};
    char* end = nullptr;
    c.answer.status = static_cast<int>(std::strtol(status.c_str(), &end, 10));
    if (status.empty() || *end != '\0') return {Kind::kUnavailable, {}};
    size_t n = std::strtoul(length.c_str(), &end, 10);
    if (length.empty() || *end != '\0' || n + 1 > v.size() - at) {
      return {Kind::kUnavailable, {}};
    }
    c.answer.audit_id = std::string(v.substr(at, n));
    c.answer.body = std::string(v.substr(at + n + 1));
    return c;
  }
  // Not written by this store: fail closed rather than sign.
  return {Kind::kUnavailable, {}};
}

RepeatStore::Claim RedisRepeatStore::TryClaim(const RepeatKey& key,
                                              ByteView body_digest,
                                              int64_t expires, int64_t now) {
  const std::string entry = EntryKey(key);
  const std::string digest_hex = HexLower(body_digest);
  const std::string owner = instance_ + "." + std::to_string(next_claim_++);
  const std::string pending = std::string(kPending) + digest_hex + " " + owner;
  const int64_t ttl = std::max<int64_t>(1, expires - now);
  const std::string signature_hex = HexLower(key.signature);
  StatusOr<RedisValue> r =
      client_.Command({"EVAL", kClaimScript, "2", entry, AppidKey(key.appid),
                       pending, std::to_string(ttl), std::to_string(now),
                       std::to_string(options_.max_entries_per_appid),
                       std::to_string(now + ttl), signature_hex});
  if (!r.ok()) {
    // The claim may have been made before the reply was lost: drop it
    // now if the store answers, rather than block the key until it expires.
    (void)client_.Command({"EVAL", kReleaseScript, "2", entry,
                           AppidKey(key.appid), pending, signature_hex});
    return {Kind::kUnavailable, {}};
  }
  Claim c{Kind::kUnavailable, {}};
  if (r->kind == RedisValue::Kind::kArray && !r->elements.empty()) {
    const std::vector<RedisValue>& e = r->elements;
    if (e[0].integer == 0) {
      c.kind = Kind::kClaimed;
    } else if (e[0].integer == 2) {
      c.kind = Kind::kFull;
    } else if (e[0].integer == 1 && e.size() == 2) {
      // Our own claim when a lost reply made the client send it again.
      c = Judge(e[1].text, digest_hex, owner);
    }
  }
  if (c.kind == Kind::kClaimed) {
    std::lock_guard<std::mutex> lock(mu_);
    claims_[entry] = pending;
  }
  return c;
}

Status RedisRepeatStore::Complete(const RepeatKey& key,
                                  const StoredAnswer& answer) {
  const std::string entry = EntryKey(key);
  std::string pending;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = claims_.find(entry);
    if (it == claims_.end()) {
      return Error("shared store: this node holds no claim of the request");
    }
    pending = std::move(it->second);
    claims_.erase(it);
  }
  size_t at = kPending.size();
  const std::string digest_hex(Word(pending, &at));
  const std::string done = std::string(kDone) + digest_hex + " " +
                           std::to_string(answer.status) + " " +
                           std::to_string(answer.audit_id.size()) + " " +
                           answer.audit_id + " " + answer.body;
  StatusOr<RedisValue> r =
      client_.Command({"EVAL", kCompleteScript, "1", entry, pending, done});
  if (!r.ok()) {
    return Error("shared store unreachable: the answer was not stored");
  }
  if (r->kind != RedisValue::Kind::kInteger || r->integer != 1) {
    return Error(
        "shared store: the claim expired before the answer was stored");
  }
  return OkStatus();
}

void RedisRepeatStore::Release(const RepeatKey& key) {
  const std::string entry = EntryKey(key);
  std::string pending;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = claims_.find(entry);
    if (it == claims_.end()) return;
    pending = std::move(it->second);
    claims_.erase(it);
  }
  // When the store cannot be reached the claim stays until it expires: a
  // retry meanwhile waits for it, and is never signed twice.
  (void)client_.Command({"EVAL", kReleaseScript, "2", entry,
                         AppidKey(key.appid), pending,
                         HexLower(key.signature)});
}

RepeatStore::Claim RedisRepeatStore::Wait(
    const RepeatKey& key, ByteView body_digest, int64_t expires,
    std::chrono::steady_clock::time_point deadline) {
  const std::string entry = EntryKey(key);
  const std::string digest_hex = HexLower(body_digest);
  std::chrono::milliseconds pause(5);
  while (true) {
    StatusOr<RedisValue> r = client_.Command({"GET", entry});
    if (!r.ok()) return {Kind::kUnavailable, {}};
    Claim c{Kind::kUnavailable, {}};
    if (r->kind == RedisValue::Kind::kNil) {
      // Released (or expired): whoever claims it next signs it.
      c = TryClaim(key, body_digest, expires, std::time(nullptr));
    } else if (r->kind == RedisValue::Kind::kString) {
      c = Judge(r->text, digest_hex, "");
    }
    if (c.kind != Kind::kInFlight) return c;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return c;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace tolvex::server

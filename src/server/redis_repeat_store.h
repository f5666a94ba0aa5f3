#ifndef TOLVEX_SERVER_REDIS_REPEAT_STORE_H_
#define TOLVEX_SERVER_REDIS_REPEAT_STORE_H_

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "server/metrics.h"
#include "server/redis_client.h"
#include "server/repeat_store.h"

// The repeat store of several nodes: entries in one Redis server, each
// claimed atomically (SET NX EX) so that one node alone signs a request.
namespace tolvex::server {

struct RedisStoreOptions {
  RedisEndpoint endpoint;
  std::string key_namespace = "tolvex-sign";
  // An appid's share: its entries that have not expired, completed or
  // being signed; a claim beyond it is kFull.
  int64_t max_entries_per_appid = 100000;
};

// Keys, all under the namespace NS:
//   NS:entry:APPID:SIGHEX  the entry, expiring at its claim's end:
//       "pending DIGESTHEX OWNER" while it is signed,
//       "done DIGESTHEX STATUS N AUDIT_ID BODY" (N: AUDIT_ID's length)
//   NS:appid:APPID         a sorted set of the appid's SIGHEX by expiry,
//                          counted against its share
// Each change is one Lua script, so that nodes never see half of one. A
// claim is released or completed only while it is still this store's.
class RedisRepeatStore final : public RepeatStore {
 public:
  // Connects (see RedisClient); never fails: an unreachable server makes
  // every claim kUnavailable until it answers. metrics may be null.
  RedisRepeatStore(RedisStoreOptions options, Metrics* metrics);

  Claim TryClaim(const RepeatKey& key, ByteView body_digest, int64_t expires,
                 int64_t now) override;
  Status Complete(const RepeatKey& key, const StoredAnswer& answer) override;
  void Release(const RepeatKey& key) override;
  Claim Wait(const RepeatKey& key, ByteView body_digest, int64_t expires,
             std::chrono::steady_clock::time_point deadline) override;
  bool Healthy() const override;

  std::string EntryKey(const RepeatKey& key) const;
  std::string AppidKey(const std::string& appid) const;
  std::string Name() const { return client_.Name(); }

 private:
  // What a stored value means for a claim of digest_hex by owner.
  Claim Judge(const std::string& value, const std::string& digest_hex,
              const std::string& owner) const;

  const RedisStoreOptions options_;
  const std::string instance_;  // random, names this store's claims
  std::atomic<uint64_t> next_claim_{0};
  RedisClient client_;
  std::mutex mu_;
  // The pending value of each claim this store holds, by entry key.
  std::map<std::string, std::string> claims_;
};

}  // namespace tolvex::server

#endif  // TOLVEX_SERVER_REDIS_REPEAT_STORE_H_

/*
 * Tests the Redis repeat store against a real redis-server that the fixture starts for each test
 * in a temporary directory, skipping every test when the server or its client is not installed.
 * Cases build stores through the fixture's options or the configuration factory, drive TryClaim,
 * Complete, Release and Wait, and check both the returned claim kinds and the raw keys that
 * redis-cli reads back. Two stores on one server stand in for two nodes. Stopping and restarting
 * the server checks that claims fail closed and then recover.
 */
#include "server/redis_repeat_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "server/redis_testing.h"
#include "server/repeat_store_factory.h"
#include "testkit/testing.h"

namespace tolvex::server {
namespace {

using Kind = RepeatStore::ClaimKind;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// Written by the fixture into redis.conf as requirepass and into the password file, and checked
// later never to reach the log.
constexpr char kPassword[] = "redis-test-password-31";

// A 32-byte body digest with every byte set to fill, so distinct fills give distinct bodies.
Bytes Digest(uint8_t fill) { return Bytes(32, fill); }

// The signature holds a zero byte and 0x7f, and EntryKey writes it as lowercase hex, so Key("app",
// 9) appears in Redis as 5a09007f.
RepeatKey Key(const std::string& appid, uint8_t n) {
  return RepeatKey{appid, Bytes{0x5a, n, 0x00, 0x7f}};
}

class RedisRepeatStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without redis-server and redis-cli, each test is skipped rather than failed.
    if (!testing::HaveRedis()) GTEST_SKIP() << testing::kNoRedis;
    // Every test gets a fresh server with its own port, socket and files, so no state passes
    // between tests.
    redis_ = std::make_unique<testing::RedisServer>(dir_.path(), kPassword);
  }

  RedisStoreOptions Options() const {
    RedisStoreOptions o;
    o.endpoint.host = "127.0.0.1";
    o.endpoint.port = redis_->port();
    o.endpoint.password = kPassword;
    o.endpoint.timeout_ms = 500;
    o.key_namespace = "t";
    // A share of 3 lets a fourth claim under one appid reach kFull.
    o.max_entries_per_appid = 3;
    return o;
  }
  std::unique_ptr<RedisRepeatStore> NewStore(Metrics* metrics = nullptr) {
    return std::make_unique<RedisRepeatStore>(Options(), metrics);
  }

  testkit::TempDir dir_;
  std::unique_ptr<testing::RedisServer> redis_;
};

// The rules every repeat store follows, one case each, on a store of its
// own (an appid's share: 3 entries).
TEST_F(RedisRepeatStoreTest, ClaimsFollowTheRepeatRules) {
  // Wall-clock seconds; the store takes now and expires as arguments, so cases can move time by
  // passing later values instead of sleeping.
  const int64_t now = std::time(nullptr);
  // Fields in order: status, body and audit_id, as the kRepeat checks below compare them.
  const StoredAnswer first{200, R"({"code":0,"data":"c2ln"})", "node-a 17"};
  using Run = std::function<RepeatStore::Claim(RedisRepeatStore&)>;
  struct Case {
    const char* why;
    Run run;
    Kind want;
  } cases[] = {
      {"a new request signature is claimed",
       [&](RedisRepeatStore& s) {
         return s.TryClaim(Key("a", 1), Digest(1), now + 300, now);
       },
       Kind::kClaimed},
      {"an exact repeat of a completed request gets the first answer",
       [&](RedisRepeatStore& s) {
         s.TryClaim(Key("a", 1), Digest(1), now + 300, now);
         EXPECT_TRUE(s.Complete(Key("a", 1), first).ok());
         return s.TryClaim(Key("a", 1), Digest(1), now + 300, now + 1);
       },
       Kind::kRepeat},
      {"an exact repeat of a request being signed is in flight",
       [&](RedisRepeatStore& s) {
         s.TryClaim(Key("a", 1), Digest(1), now + 300, now);
         return s.TryClaim(Key("a", 1), Digest(1), now + 300, now);
       },
       Kind::kInFlight},
      {"the same signature with another body is a replay",
       [&](RedisRepeatStore& s) {
         s.TryClaim(Key("a", 1), Digest(1), now + 300, now);
         EXPECT_TRUE(s.Complete(Key("a", 1), first).ok());
         return s.TryClaim(Key("a", 1), Digest(2), now + 300, now);
       },
       Kind::kConflict},
      {"another body while the first is signed is a replay too",
       [&](RedisRepeatStore& s) {
         s.TryClaim(Key("a", 1), Digest(1), now + 300, now);
         return s.TryClaim(Key("a", 1), Digest(2), now + 300, now);
       },
       Kind::kConflict},
      {"a released claim is claimed again, by any body",
       [&](RedisRepeatStore& s) {
         s.TryClaim(Key("a", 1), Digest(1), now + 300, now);
         s.Release(Key("a", 1));
         return s.TryClaim(Key("a", 1), Digest(2), now + 300, now);
       },
       Kind::kClaimed},
      {"the same signature under another appid is another request",
       [&](RedisRepeatStore& s) {
         s.TryClaim(Key("a", 1), Digest(1), now + 300, now);
         return s.TryClaim(Key("b", 1), Digest(2), now + 300, now);
       },
       Kind::kClaimed},
      {"an appid's share holds 3 entries",
       [&](RedisRepeatStore& s) {
         for (uint8_t i = 1; i <= 3; ++i) {
           s.TryClaim(Key("a", i), Digest(i), now + 300, now);
         }
         return s.TryClaim(Key("a", 4), Digest(4), now + 300, now);
       },
       Kind::kFull},
      {"a full share leaves the other appids theirs",
       [&](RedisRepeatStore& s) {
         for (uint8_t i = 1; i <= 3; ++i) {
           s.TryClaim(Key("a", i), Digest(i), now + 300, now);
         }
         return s.TryClaim(Key("b", 4), Digest(4), now + 300, now);
       },
       Kind::kClaimed},
      {"released claims give their place in the share back",
       [&](RedisRepeatStore& s) {
         for (uint8_t i = 1; i <= 3; ++i) {
           s.TryClaim(Key("a", i), Digest(i), now + 300, now);
         }
         s.Release(Key("a", 2));
         return s.TryClaim(Key("a", 4), Digest(4), now + 300, now);
       },
       Kind::kClaimed},
      {"entries past their end leave the share",
       [&](RedisRepeatStore& s) {
         for (uint8_t i = 1; i <= 3; ++i) {
           s.TryClaim(Key("a", i), Digest(i), now + 300, now);
         }
         // With now at now+400, the three entries' end of now+300 lies in the past, so they no
         // longer count against the share even though Redis still holds their keys.
         return s.TryClaim(Key("a", 4), Digest(4), now + 700, now + 400);
       },
       Kind::kClaimed},
  };
  for (const Case& c : cases) {
    // Emptying the server and building a new store for each case keeps one case's entries, share
    // counts and held claims out of the next.
    EXPECT_EQ(redis_->Cli("FLUSHALL"), "OK\n");
    std::unique_ptr<RedisRepeatStore> store = NewStore();
    // Each case's result is the claim returned last; earlier calls only set up the state.
    RepeatStore::Claim got = c.run(*store);
    EXPECT_EQ(got.kind, c.want) << c.why;
    // Only a repeat carries a stored answer, and it must be the first one field for field.
    if (c.want == Kind::kRepeat) {
      EXPECT_EQ(got.answer.status, first.status);
      EXPECT_EQ(got.answer.body, first.body);
      EXPECT_EQ(got.answer.audit_id, first.audit_id);
    }
  }
}

// An entry lives until its claim's end, as Redis itself says, completed
// or not; then the signature is free again.
TEST_F(RedisRepeatStoreTest, EntriesExpireAtTheirEndAsRedisSees) {
  std::unique_ptr<RedisRepeatStore> store = NewStore();
  const int64_t now = std::time(nullptr);
  const RepeatKey key = Key("app:with:colons", 9);
  const std::string entry = store->EntryKey(key);
  // The appid's colons are kept as they are between namespace t and the signature's hex.
  EXPECT_EQ(entry, "t:entry:app:with:colons:5a09007f");
  ASSERT_EQ(store->TryClaim(key, Digest(7), now + 300, now).kind,
            Kind::kClaimed);
  // Only the prefix is compared, because the rest holds the digest and an owner naming this
  // store's random instance.
  EXPECT_EQ(redis_->Cli("GET " + entry).substr(0, 8), "pending ");
  int ttl = std::stoi(redis_->Cli("TTL " + entry));
  // The claim spans expires minus now, 300 s, so the TTL starts at or below 300; the lower bound
  // leaves time for the test's own delay.
  EXPECT_GT(ttl, 290);
  EXPECT_LE(ttl, 300);
  EXPECT_EQ(redis_->Cli("ZCARD '" + store->AppidKey(key.appid) + "'"), "1\n");

  ASSERT_TRUE(store->Complete(key, {200, "{}", "id-1"}).ok());
  // Digest hex, status 200, 4 as the length of "id-1", then the body; redis-cli appends the
  // newline.
  EXPECT_EQ(redis_->Cli("GET " + entry),
            "done " + HexLower(Digest(7)) + " 200 4 id-1 {}\n");
  ttl = std::stoi(redis_->Cli("TTL " + entry));
  EXPECT_GT(ttl, 290) << "Complete keeps the claim's time to live";
  EXPECT_LE(ttl, 300);

  const RepeatKey brief = Key("a", 1);
  // An end of now+1 gives the entry about one second to live.
  ASSERT_EQ(store->TryClaim(brief, Digest(1), now + 1, now).kind,
            Kind::kClaimed);
  ASSERT_TRUE(store->Complete(brief, {200, "{}", "id-2"}).ok());
  // Polls up to 300 times 20 ms, 6 s, until Redis itself has dropped the key.
  for (int i = 0;
       i < 300 && redis_->Cli("EXISTS " + store->EntryKey(brief)) != "0\n";
       ++i) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  // Once the completed entry has expired, the same signature and body are a new claim, not a
  // repeat.
  EXPECT_EQ(store->TryClaim(brief, Digest(1), now + 301, now + 1).kind,
            Kind::kClaimed);
}

// Two nodes on one Redis: a request claimed by one is in flight, then a
// repeat, on the other; a node releases and completes only its own claim.
TEST_F(RedisRepeatStoreTest, TwoNodesShareTheirClaims) {
  std::unique_ptr<RedisRepeatStore> a = NewStore(), b = NewStore();
  const int64_t now = std::time(nullptr);
  const RepeatKey key = Key("app", 1);
  ASSERT_EQ(a->TryClaim(key, Digest(1), now + 300, now).kind, Kind::kClaimed);
  EXPECT_EQ(b->TryClaim(key, Digest(1), now + 300, now).kind, Kind::kInFlight);
  // b holds no claim on key, so its Release leaves a's pending entry in place, as the in-flight
  // answer two lines down shows.
  b->Release(key);
  // b cannot complete a claim it does not own.
  EXPECT_FALSE(b->Complete(key, {200, "b", "b"}).ok());
  EXPECT_EQ(b->TryClaim(key, Digest(1), now + 300, now).kind, Kind::kInFlight);
  ASSERT_TRUE(a->Complete(key, {200, "first", "a-1"}).ok());
  RepeatStore::Claim repeat = b->TryClaim(key, Digest(1), now + 300, now);
  EXPECT_EQ(repeat.kind, Kind::kRepeat);
  EXPECT_EQ(repeat.answer.body, "first");

  // a's claim vanishes (as when it expires) and b claims anew: a's late
  // Release and Complete leave b's claim alone.
  const RepeatKey other = Key("app", 2);
  ASSERT_EQ(a->TryClaim(other, Digest(2), now + 300, now).kind, Kind::kClaimed);
  // Deleting the entry plays its expiry; "1" confirms the key existed.
  EXPECT_EQ(redis_->Cli("DEL " + a->EntryKey(other)), "1\n");
  ASSERT_EQ(b->TryClaim(other, Digest(2), now + 300, now).kind, Kind::kClaimed);
  // The entry now holds b's pending value with b's owner, so a's late Complete is refused and its
  // Release has no effect.
  EXPECT_FALSE(a->Complete(other, {200, "late", "a-2"}).ok());
  a->Release(other);
  EXPECT_EQ(a->TryClaim(other, Digest(2), now + 300, now).kind,
            Kind::kInFlight);
}

TEST_F(RedisRepeatStoreTest, WaitEndsWithTheFirstAnswerTheClaimOrTheDeadline) {
  std::unique_ptr<RedisRepeatStore> a = NewStore(), b = NewStore();
  const int64_t now = std::time(nullptr);
  // A generous deadline, so these waits end by the other store's action and not by time.
  const auto later = steady_clock::now() + seconds(20);

  const RepeatKey done = Key("app", 1);
  ASSERT_EQ(a->TryClaim(done, Digest(1), now + 300, now).kind, Kind::kClaimed);
  auto waiting = std::async(std::launch::async, [&] {
    return b->Wait(done, Digest(1), now + 300, later);
  });
  // Gives the waiter a head start so it most likely sees the pending entry; had Complete run
  // first, Wait would still find the done entry and return the same repeat.
  std::this_thread::sleep_for(milliseconds(50));
  ASSERT_TRUE(a->Complete(done, {200, "first", "a-1"}).ok());
  RepeatStore::Claim got = waiting.get();
  EXPECT_EQ(got.kind, Kind::kRepeat);
  EXPECT_EQ(got.answer.body, "first");

  const RepeatKey released = Key("app", 2);
  ASSERT_EQ(a->TryClaim(released, Digest(2), now + 300, now).kind,
            Kind::kClaimed);
  waiting = std::async(std::launch::async, [&] {
    return b->Wait(released, Digest(2), now + 300, later);
  });
  std::this_thread::sleep_for(milliseconds(50));
  a->Release(released);
  // The waiter's claim takes over the released entry, so a's next claim finds it in flight.
  EXPECT_EQ(waiting.get().kind, Kind::kClaimed) << "the waiter holds it now";
  EXPECT_EQ(a->TryClaim(released, Digest(2), now + 300, now).kind,
            Kind::kInFlight);

  const RepeatKey slow = Key("app", 3);
  ASSERT_EQ(a->TryClaim(slow, Digest(3), now + 300, now).kind, Kind::kClaimed);
  // a never completes slow, so the 30 ms deadline ends the wait with the entry still in flight.
  EXPECT_EQ(b->Wait(slow, Digest(3), now + 300,
                    steady_clock::now() + milliseconds(30))
                .kind,
            Kind::kInFlight);
}

// Reachable, unreachable (the server killed), back (restarted on the same
// port): claims fail closed meanwhile, and the store, its health and its
// metric recover by themselves.
TEST_F(RedisRepeatStoreTest, FailsClosedWhileRedisIsDownAndRecovers) {
  Metrics metrics;
  std::unique_ptr<RedisRepeatStore> store = NewStore(&metrics);
  const int64_t now = std::time(nullptr);
  // A store that connects is healthy and sets the up gauge to 1.
  EXPECT_TRUE(store->Healthy());
  EXPECT_NE(metrics.Render().find("tolvex_sign_shared_store_up 1\n"),
            std::string::npos);
  ASSERT_EQ(store->TryClaim(Key("app", 1), Digest(1), now + 300, now).kind,
            Kind::kClaimed);

  // Killed without shutdown, so the store's open connection simply stops answering.
  redis_->Stop();
  EXPECT_EQ(store->TryClaim(Key("app", 2), Digest(2), now + 300, now).kind,
            Kind::kUnavailable);
  EXPECT_FALSE(store->Healthy());
  EXPECT_EQ(store
                ->Wait(Key("app", 1), Digest(1), now + 300,
                       steady_clock::now() + seconds(5))
                .kind,
            Kind::kUnavailable);
  // Completing a claim taken before the outage also fails while the server is down.
  EXPECT_FALSE(store->Complete(Key("app", 1), {200, "x", "y"}).ok());
  std::string text = metrics.Render();
  EXPECT_NE(text.find("tolvex_sign_shared_store_up 0\n"), std::string::npos)
      << text;
  // The error counter must have moved off 0 once calls failed against the dead server.
  EXPECT_EQ(text.find("tolvex_sign_shared_store_errors_total 0\n"),
            std::string::npos)
      << text;

  redis_->Start();
  // Polls up to 500 times 20 ms, 10 s, for the store to reconnect by itself.
  for (int i = 0; i < 500 && !store->Healthy(); ++i) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(store->Healthy()) << "no recovery within 10 s";
  EXPECT_NE(metrics.Render().find("tolvex_sign_shared_store_up 1\n"),
            std::string::npos);
  // The signature refused during the outage left nothing behind and is claimed now.
  EXPECT_EQ(store->TryClaim(Key("app", 2), Digest(2), now + 300, now).kind,
            Kind::kClaimed);
}

// Reached over its Unix socket through the configuration's factory, with
// the password or as an ACL user, or with a wrong password: unavailable,
// not ready, and the password in no log line.
TEST_F(RedisRepeatStoreTest, ConfiguredByTheFactoryOverAUnixSocket) {
  SharedStoreConfig config;
  config.type = SharedStoreConfig::Type::kRedis;
  config.unix_path = redis_->socket_path();
  config.password = SecretSource{redis_->password_file(), "", "c.yaml:9"};
  config.key_namespace = "ns";
  const int64_t now = std::time(nullptr);
  StatusOr<std::shared_ptr<RepeatStore>> store =
      MakeRepeatStore(config, nullptr);
  ASSERT_TRUE(store.ok()) << store.status().message();
  EXPECT_TRUE((*store)->Healthy());
  EXPECT_EQ((*store)->TryClaim(Key("app", 1), Digest(1), now + 60, now).kind,
            Kind::kClaimed);
  // The factory's namespace ns names the entry key, with appid app and signature 5a01007f.
  EXPECT_EQ(redis_->Cli("EXISTS ns:entry:app:5a01007f"), "1\n");

  // An ACL user allowed the store's keys and the commands README lists.
  EXPECT_EQ(redis_->Cli("ACL SETUSER tolvex on '>acl-pass-9' '~ns:*' "
                        "resetchannels -@all +ping +get +set +del +eval +pttl "
                        "+ttl +expire +zadd +zrem +zcard +zremrangebyscore"),
            "OK\n");
  // The ACL user's password is read from its own file, written like the server's with a trailing
  // newline.
  testkit::WriteText(dir_ / "acl.password", "acl-pass-9\n");
  ::chmod((dir_ / "acl.password").c_str(), 0600);
  SharedStoreConfig acl = config;
  acl.user = "tolvex";
  acl.password->file = dir_ / "acl.password";
  store = MakeRepeatStore(acl, nullptr);
  ASSERT_TRUE(store.ok()) << store.status().message();
  RepeatStore& by_acl = **store;
  ASSERT_EQ(by_acl.TryClaim(Key("app", 3), Digest(3), now + 60, now).kind,
            Kind::kClaimed);
  EXPECT_TRUE(by_acl.Complete(Key("app", 3), {200, "{}", "acl"}).ok());
  // Releasing after Complete keeps the done entry, so the next claim is a repeat, not a new claim.
  by_acl.Release(Key("app", 3));
  EXPECT_EQ(by_acl.TryClaim(Key("app", 3), Digest(3), now + 60, now).kind,
            Kind::kRepeat);
  {
    // Keys the ACL forbids: refused, and said so in the log.
    SharedStoreConfig elsewhere = acl;
    // A namespace outside the ACL's ~ns:* pattern: the factory still builds the store, and only
    // its commands are refused.
    elsewhere.key_namespace = "elsewhere";
    testkit::FdCapture log(2);
    store = MakeRepeatStore(elsewhere, nullptr);
    ASSERT_TRUE(store.ok()) << store.status().message();
    EXPECT_EQ((*store)->TryClaim(Key("app", 4), Digest(4), now + 60, now).kind,
              Kind::kUnavailable);
    store->reset();
    std::string text = log.Text();
    EXPECT_NE(text.find("refused a command: NOPERM"), std::string::npos)
        << text;
  }

  // The server still requires the original password, so the factory now reads a wrong one from the
  // file.
  testkit::WriteText(redis_->password_file(), "not-the-password\n");
  testkit::FdCapture log(2);
  store = MakeRepeatStore(config, nullptr);
  ASSERT_TRUE(store.ok()) << store.status().message();
  // Refused authentication leaves the store unhealthy and every claim unavailable, yet the factory
  // still succeeds.
  EXPECT_FALSE((*store)->Healthy());
  EXPECT_EQ((*store)->TryClaim(Key("app", 2), Digest(2), now + 60, now).kind,
            Kind::kUnavailable);
  store->reset();
  std::string text = log.Text();
  EXPECT_NE(text.find("unreachable: authentication refused"), std::string::npos)
      << text;
  // Neither the wrong password nor the real one appears anywhere in the captured log.
  EXPECT_EQ(text.find("not-the-password"), std::string::npos) << text;
  EXPECT_EQ(text.find(kPassword), std::string::npos) << text;

  config.type = SharedStoreConfig::Type::kMemory;
  store = MakeRepeatStore(config, nullptr);
  ASSERT_TRUE(store.ok());
  // The memory type yields no shared store; the factory returns a null pointer.
  EXPECT_EQ(*store, nullptr) << "memory: the handler's own store";
}

}  // namespace
}  // namespace tolvex::server

#include "server/memory_repeat_store.h"

#include <gtest/gtest.h>

#include <thread>

namespace tolvex::server {
namespace {

using Kind = RepeatStore::ClaimKind;
using Clock = std::chrono::steady_clock;

constexpr int64_t kNow = 1000;
constexpr int64_t kExpires = kNow + 300;

RepeatKey Key(const std::string& appid, uint8_t signature) {
  return RepeatKey{appid, Bytes(32, signature)};
}

Bytes BodyDigest(uint8_t fill) { return Bytes(32, fill); }

StoredAnswer Answer(const std::string& body) {
  return StoredAnswer{200, body, "id-" + body};
}

// One store through a request's life: claims, repeats, conflicts, the
// appids' shares, release and expiry, in the order a server meets them.
TEST(MemoryRepeatStoreTest, ClaimsRepeatsAndShares) {
  // 4 entries among 2 appids: 2 each.
  MemoryRepeatStore store(4, 1 << 20);
  store.ShareAmong(2);
  enum class Op { kClaim, kComplete, kRelease, kWaitPassed };
  struct Step {
    const char* reason;
    Op op;
    const char* appid;
    uint8_t signature;
    uint8_t body;
    int64_t now;
    Kind want;
  } steps[] = {
      {"a new request is claimed", Op::kClaim, "a", 1, 1, kNow, Kind::kClaimed},
      {"its exact repeat while it is signed", Op::kClaim, "a", 1, 1, kNow,
       Kind::kInFlight},
      {"a wait whose deadline has passed", Op::kWaitPassed, "a", 1, 1, kNow,
       Kind::kInFlight},
      {"the same signature with another body", Op::kClaim, "a", 1, 2, kNow,
       Kind::kConflict},
      {"signed and audited", Op::kComplete, "a", 1, 1, kNow, Kind::kClaimed},
      {"an exact repeat gets the first answer", Op::kClaim, "a", 1, 1, kNow,
       Kind::kRepeat},
      {"another body stays a conflict once answered", Op::kClaim, "a", 1, 2,
       kNow, Kind::kConflict},
      {"the same signature under another appid is its own", Op::kClaim, "b", 1,
       1, kNow, Kind::kClaimed},
      {"a's second entry fills its share", Op::kClaim, "a", 2, 1, kNow,
       Kind::kClaimed},
      {"a's share is full", Op::kClaim, "a", 3, 1, kNow, Kind::kFull},
      {"b still has room in its own", Op::kClaim, "b", 3, 1, kNow,
       Kind::kClaimed},
      {"a refused request gives its claim back", Op::kRelease, "a", 2, 1, kNow,
       Kind::kClaimed},
      {"which makes room in a's share", Op::kClaim, "a", 3, 1, kNow,
       Kind::kClaimed},
      {"released again", Op::kRelease, "a", 3, 1, kNow, Kind::kClaimed},
      {"a released request is claimed anew", Op::kClaim, "a", 3, 1, kNow,
       Kind::kClaimed},
      {"still there in the expiry second", Op::kClaim, "a", 1, 1, kExpires,
       Kind::kRepeat},
      {"expired: the same request is new", Op::kClaim, "a", 1, 1, kExpires + 1,
       Kind::kClaimed},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.reason);
    const RepeatKey key = Key(s.appid, s.signature);
    const Bytes body = BodyDigest(s.body);
    RepeatStore::Claim got{Kind::kClaimed, {}};
    switch (s.op) {
      case Op::kClaim:
        got = store.TryClaim(key, body, kExpires, s.now);
        break;
      case Op::kComplete:
        ASSERT_TRUE(store.Complete(key, Answer("first")).ok());
        break;
      case Op::kRelease:
        store.Release(key);
        break;
      case Op::kWaitPassed:
        got = store.Wait(key, body, kExpires, Clock::now());
        break;
    }
    EXPECT_EQ(got.kind, s.want);
    if (got.kind == Kind::kRepeat) {
      EXPECT_EQ(got.answer.status, 200);
      EXPECT_EQ(got.answer.body, "first");
      EXPECT_EQ(got.answer.audit_id, "id-first");
    }
  }
  // Once expired, only the new claim of the last step is held.
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.answer_bytes(), 0u);
}

// A repeat of a request being signed waits for it: it gets the answer
// when the first completes, and the claim when the first is released.
TEST(MemoryRepeatStoreTest, WaitEndsWhenTheFirstIsAnsweredOrReleased) {
  for (bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered" : "released");
    MemoryRepeatStore store(16, 1 << 20);
    const RepeatKey key = Key("a", 1);
    const Bytes body = BodyDigest(1);
    ASSERT_EQ(store.TryClaim(key, body, kExpires, kNow).kind, Kind::kClaimed);
    RepeatStore::Claim waited{Kind::kInFlight, {}};
    std::thread repeat([&] {
      waited = store.Wait(key, body, kExpires,
                          Clock::now() + std::chrono::minutes(5));
    });
    if (answered) {
      ASSERT_TRUE(store.Complete(key, Answer("signed")).ok());
    } else {
      store.Release(key);
    }
    repeat.join();
    EXPECT_EQ(waited.kind, answered ? Kind::kRepeat : Kind::kClaimed);
    if (answered) {
      EXPECT_EQ(waited.answer.body, "signed");
    }
    // Whoever holds it now: the waiter's claim, or the first's answer.
    EXPECT_EQ(store.TryClaim(key, body, kExpires, kNow).kind,
              answered ? Kind::kRepeat : Kind::kInFlight);
  }
}

// Answers beyond an appid's bytes drop its oldest answer, not another
// appid's; the dropped one's key stays, so that its repeat is signed anew
// and another body is still refused.
TEST(MemoryRepeatStoreTest, AnswersBeyondAnAppidsBytesDropItsOldest) {
  // 200 bytes each among 2 appids; an answer takes 83: its body of 40
  // and its audit id, "id-" and the body.
  MemoryRepeatStore store(16, 400);
  store.ShareAmong(2);
  const std::string body(40, 'x');
  for (const char* appid : {"b", "a"}) {
    for (uint8_t sig : {1, 2}) {
      ASSERT_EQ(
          store.TryClaim(Key(appid, sig), BodyDigest(1), kExpires, kNow).kind,
          Kind::kClaimed);
      ASSERT_TRUE(store.Complete(Key(appid, sig), Answer(body)).ok());
    }
  }
  ASSERT_EQ(store.TryClaim(Key("a", 3), BodyDigest(1), kExpires, kNow).kind,
            Kind::kClaimed);
  ASSERT_TRUE(store.Complete(Key("a", 3), Answer(body)).ok());
  EXPECT_EQ(store.answer_bytes(), 4 * (2 * 40 + 3));
  EXPECT_EQ(store.TryClaim(Key("a", 1), BodyDigest(2), kExpires, kNow).kind,
            Kind::kConflict);
  EXPECT_EQ(store.TryClaim(Key("a", 1), BodyDigest(1), kExpires, kNow).kind,
            Kind::kClaimed);
  for (const auto& [appid, sig] :
       {std::pair{"a", 2}, std::pair{"a", 3}, std::pair{"b", 1}}) {
    EXPECT_EQ(store
                  .TryClaim(Key(appid, static_cast<uint8_t>(sig)),
                            BodyDigest(1), kExpires, kNow)
                  .kind,
              Kind::kRepeat)
        << appid << sig;
  }
}

}  // namespace
}  // namespace tolvex::server

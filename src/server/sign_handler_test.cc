#include "server/sign_handler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/base64.h"
#include "isoverify/signing_key.h"
#include "server/testing.h"

namespace tolvex::server {
namespace {

using testing::Digest;
using testing::MakeRequest;
using testing::TempDir;
using testing::TestRequest;

class SignHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { Load(""); }

  // A handler for the test configuration with extra appended, keeping its
  // signed requests in store (null: its own memory store).
  void Load(const std::string& extra,
            std::shared_ptr<RepeatStore> store = nullptr) {
    handler_.reset();
    audit_.reset();
    testing::TestPki pki(dir_.path());
    auto config = ParseServerConfig(testing::ConfigYaml(dir_.path(), extra),
                                    dir_ / "config.yaml");
    ASSERT_TRUE(config.ok()) << config.status().message();
    auto ring = LoadKeyring(*config);
    ASSERT_TRUE(ring.ok()) << ring.status().message();
    auto audit = AuditLog::Open(config->audit_file, config->audit_max_bytes);
    ASSERT_TRUE(audit.ok());
    audit_ = std::move(*audit);
    handler_ = std::make_unique<SignHandler>(
        "test-node", config->limits, audit_.get(), &metrics_, std::move(store));
    handler_->SetKeyring(*ring);
  }

  Reply Send(const TestRequest& r, int64_t now = std::time(nullptr),
             std::chrono::steady_clock::time_point arrived =
                 std::chrono::steady_clock::now()) {
    Incoming in;
    in.appid = r.appid;
    in.timestamp = r.timestamp;
    in.signature = r.signature;
    in.body = r.body;
    in.peer = "127.0.0.1";
    in.arrived = arrived;
    return handler_->Handle(in, now);
  }

  // Puts a keyring of the test configuration with extra appended in force.
  void Reload(const std::string& yaml) {
    auto config = ParseServerConfig(yaml, dir_ / "config.yaml");
    ASSERT_TRUE(config.ok()) << config.status().message();
    auto ring = LoadKeyring(*config);
    ASSERT_TRUE(ring.ok()) << ring.status().message();
    handler_->SetKeyring(*ring);
  }

  std::vector<nlohmann::json> AuditLines() {
    std::vector<nlohmann::json> out;
    std::string text = ::tolvex::testkit::ReadText(dir_ / "audit.jsonl");
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      out.push_back(nlohmann::json::parse(text.substr(at, nl - at)));
      at = nl + 1;
    }
    return out;
  }

  TempDir dir_;
  Metrics metrics_;
  std::unique_ptr<AuditLog> audit_;
  std::unique_ptr<SignHandler> handler_;
};

TEST_F(SignHandlerTest, SignsAndAuditsAnAuthenticatedRequest) {
  Reply r = Send(MakeRequest(testing::kRsaCert, Digest(1), Digest(2)));
  ASSERT_EQ(r.status, 200) << r.body;
  nlohmann::json j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["code"], 0);
  EXPECT_EQ(j["message"], "");
  StatusOr<Bytes> file =
      Base64Decode(j["data"]["sign_data"].get<std::string>());
  ASSERT_TRUE(file.ok());
  EXPECT_TRUE(ToString(*file).starts_with("-----BEGIN PKCS7-----\n"));

  std::vector<nlohmann::json> lines = AuditLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["outcome"], "signed");
  EXPECT_EQ(lines[0]["appid"], "release-ci");
  EXPECT_EQ(lines[0]["authenticated"], true);
  EXPECT_EQ(lines[0]["cert_number"], "2001");
  EXPECT_EQ(lines[0]["data"], HexLower(Digest(1)));
  EXPECT_EQ(lines[0]["chunk_data"], HexLower(Digest(2)));
  EXPECT_EQ(lines[0]["node"], "test-node");
  EXPECT_EQ(lines[0]["client"], "127.0.0.1");
  EXPECT_EQ(lines[0]["prev"], std::string(kChainStart));
}

// JSON lets any character of a string be a \u escape, and the request
// signature covers the values, not their spelling: digests written in
// escapes alone (264 characters each) are signed and audited whole.
TEST_F(SignHandlerTest, DigestsWrittenInEscapesAreReadWhole) {
  TestRequest r = MakeRequest(testing::kRsaCert, Digest(7), Digest(8));
  for (const Bytes& digest : {Digest(7), Digest(8)}) {
    const std::string value = testing::B64(digest);
    std::string escaped;
    for (char c : value) {
      char u[8];
      std::snprintf(u, sizeof u, "\\u%04x", static_cast<unsigned char>(c));
      escaped += u;
    }
    const size_t at = r.body.find('"' + value + '"');
    ASSERT_NE(at, std::string::npos) << r.body;
    r.body.replace(at + 1, value.size(), escaped);
  }
  Reply reply = Send(r);
  ASSERT_EQ(reply.status, 200) << reply.body;
  std::vector<nlohmann::json> lines = AuditLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["data"], HexLower(Digest(7)));
  EXPECT_EQ(lines[0]["chunk_data"], HexLower(Digest(8)));
}

// Every refusal: its status, the protocol's code and message, an audit line
// with its outcome, and no signature.
TEST_F(SignHandlerTest, RefusesWhatIsNotAuthenticatedOrAllowed) {
  const int64_t now = std::time(nullptr);
  TestRequest signed_before = MakeRequest(testing::kRsaCert, Digest(3));
  ASSERT_EQ(Send(signed_before).status, 200);
  // The same values spelt otherwise: the same request signature, another
  // body.
  TestRequest replayed = signed_before;
  replayed.body.replace(replayed.body.find("\"2001\""), 6, "\"\\u0032001\"");

  struct Case {
    const char* reason;
    TestRequest request;
    int status;
    std::string_view message;
    const char* outcome;
  } cases[] = {
      {"wrong secret",
       MakeRequest(testing::kRsaCert, Digest(1), {}, testing::kAppId, "wrong"),
       401, msg::kSignatureMismatch, "bad_signature"},
      {"unknown appid",
       MakeRequest(testing::kRsaCert, Digest(1), {}, "nobody", "x"), 401,
       msg::kUnknownAppid, "unknown_appid"},
      {"time-stamp 301 s old",
       MakeRequest(testing::kRsaCert, Digest(1), {}, testing::kAppId,
                   testing::kSecret, now - 301),
       401, msg::kStaleTimestamp, "stale_timestamp"},
      {"time-stamp 301 s ahead",
       MakeRequest(testing::kRsaCert, Digest(1), {}, testing::kAppId,
                   testing::kSecret, now + 301),
       401, msg::kStaleTimestamp, "stale_timestamp"},
      {"the signature of a request signed before with another body", replayed,
       401, msg::kReplayed, "replayed"},
      {"a certificate number of another client",
       MakeRequest(testing::kRsaCert, Digest(1), {}, testing::kOtherAppId,
                   testing::kOtherSecret),
       403, msg::kCertNotAllowed, "forbidden_cert"},
      {"a certificate number nobody has", MakeRequest("9999", Digest(1)), 403,
       msg::kCertNotAllowed, "forbidden_cert"},
      {"a digest of 31 bytes", MakeRequest(testing::kRsaCert, Bytes(31, 1)),
       400, msg::kInvalidData, "bad_request"},
      {"a chunk digest of 33 bytes",
       MakeRequest(testing::kRsaCert, Digest(1), Bytes(33, 1)), 400,
       msg::kInvalidChunkData, "bad_request"},
  };
  TestRequest tampered = MakeRequest(testing::kRsaCert, Digest(4));
  tampered.body.replace(tampered.body.find("2001"), 4, "2002");
  TestRequest bad_header = MakeRequest(testing::kRsaCert, Digest(5));
  bad_header.signature = "not base64";
  TestRequest not_json = MakeRequest(testing::kRsaCert, Digest(6));
  not_json.body = std::string(1 << 20, '{');

  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back({"a body changed after signing", tampered, 401,
                 msg::kSignatureMismatch, "bad_signature"});
  all.push_back({"a malformed signature header", bad_header, 401,
                 msg::kBadSignatureHeader, "bad_signature"});
  all.push_back({"1 MiB that is no JSON", not_json, 400, msg::kInvalidBody,
                 "bad_request"});
  for (const Case& c : all) {
    SCOPED_TRACE(c.reason);
    Reply r = Send(c.request, now);
    EXPECT_EQ(r.status, c.status);
    nlohmann::json j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["code"], c.status);
    EXPECT_EQ(j["message"], c.message);
    EXPECT_TRUE(j["data"].is_null());
    EXPECT_EQ(AuditLines().back()["outcome"], c.outcome);
    EXPECT_EQ(AuditLines().back()["status"], c.status);
  }
  EXPECT_EQ(AuditLines().size(), all.size() + 1);
  // A request that fails authentication is audited with what it claims.
  nlohmann::json wrong_secret = AuditLines()[1];
  EXPECT_EQ(wrong_secret["outcome"], "bad_signature");
  EXPECT_EQ(wrong_secret["authenticated"], false);
  EXPECT_EQ(wrong_secret["cert_number"], "2001");
  EXPECT_EQ(wrong_secret["data"], HexLower(Digest(1)));
  std::string audit = ::tolvex::testkit::ReadText(dir_ / "audit.jsonl");
  EXPECT_EQ(audit.find(testing::kSecret), std::string::npos);
  EXPECT_EQ(audit.find(testing::kOtherSecret), std::string::npos);
  EXPECT_TRUE(VerifyAuditFiles({dir_ / "audit.jsonl"}).ok);
}

// A request whose audit line cannot be written gets no signature: the
// file may grow by no more than a few bytes, so the line's write fails.
TEST_F(SignHandlerTest, NoSignatureWithoutItsAuditLine) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit tiny = saved;
  tiny.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  Reply r = Send(MakeRequest(testing::kRsaCert, Digest(30)));
  Reply again = Send(MakeRequest(testing::kRsaCert, Digest(31)));
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  for (const Reply& reply : {r, again}) {
    EXPECT_EQ(reply.status, 500);
    nlohmann::json j = nlohmann::json::parse(reply.body);
    EXPECT_EQ(j["message"], msg::kAuditFailed);
    EXPECT_TRUE(j["data"].is_null());
    EXPECT_EQ(reply.body.find("sign_data"), std::string::npos);
  }
}

// A signing key that has stopped working.
class BrokenKey : public isoverify::SigningKey {
 public:
  StatusOr<Bytes> Sign(ByteView) override {
    return Error("the test key cannot sign");
  }
  bool is_sm2() const override { return false; }
  std::string Describe() const override { return "broken test key"; }
};

// A key that fails while signing makes the server not ready, and the
// metric says so at the same moment; a key tested good again shows both.
TEST_F(SignHandlerTest, KeyFailureChangesReadinessAndItsMetricTogether) {
  const std::string gauge = "tolvex_sign_key_ready{cert_number=\"2001\"} ";
  EXPECT_NE(metrics_.Render().find(gauge + "1\n"), std::string::npos);
  LoadedKey* key = handler_->keyring()->Find(testing::kRsaCert);
  ASSERT_NE(key, nullptr);
  std::unique_ptr<isoverify::SigningKey> working = std::move(key->key);
  key->key = std::make_unique<BrokenKey>();
  Reply r = Send(MakeRequest(testing::kRsaCert, Digest(40)));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(nlohmann::json::parse(r.body)["message"], msg::kSigningFailed);
  EXPECT_FALSE(key->ready);
  EXPECT_NE(metrics_.Render().find(gauge + "0\n"), std::string::npos)
      << metrics_.Render();

  key->key = std::move(working);
  std::string why;
  ASSERT_TRUE(TestSignature(*key, &why)) << why;
  handler_->SetKeyReady(*key, true);
  EXPECT_TRUE(key->ready);
  EXPECT_NE(metrics_.Render().find(gauge + "1\n"), std::string::npos);
}

TEST_F(SignHandlerTest, RateIsLimitedPerAppid) {
  std::string yaml = testing::ConfigYaml(dir_.path());
  yaml.replace(yaml.find("    certs: [\"2002\"]\n"), 20,
               "    certs: [\"2002\"]\n    rate: 0.01\n    burst: 2\n");
  auto config = ParseServerConfig(yaml, dir_ / "config.yaml");
  ASSERT_TRUE(config.ok()) << config.status().message();
  auto ring = LoadKeyring(*config);
  ASSERT_TRUE(ring.ok());
  handler_->SetKeyring(*ring);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Send(MakeRequest(testing::kSm2Cert, Digest(10 + i), {},
                               testing::kOtherAppId, testing::kOtherSecret))
                  .status,
              200);
  }
  Reply r = Send(MakeRequest(testing::kSm2Cert, Digest(20), {},
                             testing::kOtherAppId, testing::kOtherSecret));
  EXPECT_EQ(r.status, 429);
  // One token in 100 s: the wait is whole seconds, whatever the test's pace.
  EXPECT_GE(r.retry_after, 90);
  EXPECT_LE(r.retry_after, 100);
  EXPECT_EQ(nlohmann::json::parse(r.body)["message"], msg::kRateLimited);
  // The other client's bucket is its own.
  EXPECT_EQ(Send(MakeRequest(testing::kRsaCert, Digest(21))).status, 200);
}

// An exact repeat (same appid, request signature and body) gets the first
// answer and a line of its own naming the first's; the same digests sent
// as other requests (another key, another appid) are signed as such.
TEST_F(SignHandlerTest, AnExactRepeatGetsTheFirstAnswer) {
  TestRequest first = MakeRequest(testing::kSm2Cert, Digest(50), Digest(51));
  Reply a = Send(first);
  ASSERT_EQ(a.status, 200) << a.body;
  Reply b = Send(first);
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, a.body);
  EXPECT_EQ(b.outcome, "repeat");
  EXPECT_EQ(Send(MakeRequest(testing::kRsaCert, Digest(50), Digest(51))).status,
            200);
  EXPECT_EQ(Send(MakeRequest(testing::kSm2Cert, Digest(50), Digest(51),
                             testing::kOtherAppId, testing::kOtherSecret))
                .status,
            200);

  std::vector<nlohmann::json> lines = AuditLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["outcome"], "signed");
  ASSERT_TRUE(lines[0]["id"].is_string());
  EXPECT_EQ(lines[1]["outcome"], "repeat");
  EXPECT_EQ(lines[1]["status"], 200);
  EXPECT_EQ(lines[1]["repeat_of"], lines[0]["id"]);
  EXPECT_EQ(lines[1]["authenticated"], true);
  EXPECT_EQ(lines[1]["data"], HexLower(Digest(50)));
  EXPECT_FALSE(lines[1].contains("id"));
  for (size_t i : {2u, 3u}) {
    EXPECT_EQ(lines[i]["outcome"], "signed");
    EXPECT_NE(lines[i]["id"], lines[0]["id"]);
  }
  EXPECT_TRUE(VerifyAuditFiles({dir_ / "audit.jsonl"}).ok);
}

// A request refused by the rate limit or whose signing failed holds no
// claim: sent again once it may be signed, it is signed. A repeat of a
// signed request is answered although its appid's tokens are spent.
TEST_F(SignHandlerTest, RefusedAndFailedRequestsAreSignedWhenSentAgain) {
  std::string yaml = testing::ConfigYaml(dir_.path());
  const std::string plain = yaml;
  yaml.replace(yaml.find("    certs: [\"2002\"]\n"), 20,
               "    certs: [\"2002\"]\n    rate: 0.01\n    burst: 1\n");
  Reload(yaml);
  auto docs = [](uint8_t fill) {
    return MakeRequest(testing::kSm2Cert, Digest(fill), {},
                       testing::kOtherAppId, testing::kOtherSecret);
  };
  const TestRequest signed_first = docs(60);
  const TestRequest limited = docs(61);
  ASSERT_EQ(Send(signed_first).status, 200);
  EXPECT_EQ(Send(signed_first).outcome, "repeat");
  EXPECT_EQ(Send(limited).status, 429);
  Reload(plain);  // as if its Retry-After had passed
  EXPECT_EQ(Send(limited).outcome, "signed");

  LoadedKey* key = handler_->keyring()->Find(testing::kRsaCert);
  ASSERT_NE(key, nullptr);
  std::unique_ptr<isoverify::SigningKey> working = std::move(key->key);
  key->key = std::make_unique<BrokenKey>();
  const TestRequest failed = MakeRequest(testing::kRsaCert, Digest(62));
  EXPECT_EQ(Send(failed).outcome, "key_error");
  key->key = std::move(working);
  EXPECT_EQ(Send(failed).outcome, "signed");
}

// A key that signs only when the test lets it, and says when it has begun.
class GatedKey : public isoverify::SigningKey {
 public:
  explicit GatedKey(std::unique_ptr<isoverify::SigningKey> inner)
      : inner_(std::move(inner)) {}
  StatusOr<Bytes> Sign(ByteView octets) override {
    signing_.set_value();
    go_.get_future().wait();
    return inner_->Sign(octets);
  }
  bool is_sm2() const override { return inner_->is_sm2(); }
  std::string Describe() const override { return inner_->Describe(); }

  std::promise<void> signing_;
  std::promise<void> go_;

 private:
  std::unique_ptr<isoverify::SigningKey> inner_;
};

// A memory store that says when a request begins to wait for another.
class WatchedStore : public MemoryRepeatStore {
 public:
  WatchedStore() : MemoryRepeatStore(1000, 1 << 20) {}
  Claim Wait(const RepeatKey& key, ByteView body_digest, int64_t expires,
             std::chrono::steady_clock::time_point deadline) override {
    if (deadline > std::chrono::steady_clock::now()) waiting_.set_value();
    return MemoryRepeatStore::Wait(key, body_digest, expires, deadline);
  }
  std::promise<void> waiting_;
};

// A repeat that arrives while the first is signed waits for its answer;
// one whose deadline passes first is told to come back later.
TEST_F(SignHandlerTest, ARepeatWaitsWhileTheFirstIsSigned) {
  auto store = std::make_shared<WatchedStore>();
  Load("", store);
  LoadedKey* key = handler_->keyring()->Find(testing::kRsaCert);
  ASSERT_NE(key, nullptr);
  auto gated = std::make_unique<GatedKey>(std::move(key->key));
  GatedKey* gate = gated.get();
  key->key = std::move(gated);

  const TestRequest r = MakeRequest(testing::kRsaCert, Digest(70));
  Reply first, repeat;
  std::thread signer([&] { first = Send(r); });
  gate->signing_.get_future().wait();
  Reply late = Send(r, std::time(nullptr),
                    std::chrono::steady_clock::now() - std::chrono::minutes(1));
  std::thread repeater([&] { repeat = Send(r); });
  store->waiting_.get_future().wait();
  gate->go_.set_value();
  signer.join();
  repeater.join();

  EXPECT_EQ(late.status, 503);
  EXPECT_EQ(late.retry_after, 1);
  EXPECT_EQ(nlohmann::json::parse(late.body)["message"], msg::kBusy);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(repeat.status, 200);
  EXPECT_EQ(repeat.body, first.body);
  std::vector<nlohmann::json> lines = AuditLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["outcome"], "repeat_in_flight");
  EXPECT_EQ(lines[1]["outcome"], "signed");
  EXPECT_EQ(lines[2]["outcome"], "repeat");
  EXPECT_EQ(lines[2]["repeat_of"], lines[1]["id"]);
}

// Each appid has its own share of the store (16 entries, 8 each): one that
// fills its share is refused as busy while the other is still signed, and
// a flood of refused requests takes no room at all.
TEST_F(SignHandlerTest, OneAppidFillsOnlyItsOwnShare) {
  std::string yaml =
      testing::ConfigYaml(dir_.path(), "limits:\n  replay_cache_entries: 16\n");
  const std::string plain = yaml;
  Load("limits:\n  replay_cache_entries: 16\n");
  yaml.replace(yaml.find("    certs: [\"2002\"]\n"), 20,
               "    certs: [\"2002\"]\n    rate: 0.01\n    burst: 1\n");
  Reload(yaml);
  for (uint8_t i = 0; i < 20; ++i) {
    Reply r = Send(MakeRequest(testing::kSm2Cert, Digest(80 + i), {},
                               testing::kOtherAppId, testing::kOtherSecret));
    EXPECT_EQ(r.status, i == 0 ? 200 : 429);
  }
  for (uint8_t i = 0; i < 8; ++i) {
    EXPECT_EQ(Send(MakeRequest(testing::kRsaCert, Digest(110 + i))).status,
              200);
  }
  Reply full = Send(MakeRequest(testing::kRsaCert, Digest(120)));
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.retry_after, 1);
  EXPECT_EQ(nlohmann::json::parse(full.body)["message"], msg::kReplayCacheFull);
  Reload(plain);
  EXPECT_EQ(Send(MakeRequest(testing::kSm2Cert, Digest(121), {},
                             testing::kOtherAppId, testing::kOtherSecret))
                .status,
            200);
}

}  // namespace
}  // namespace tolvex::server

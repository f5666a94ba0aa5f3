#include "server/sign_handler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <nlohmann/json.hpp>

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

  void Load(const std::string& extra) {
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
    handler_ = std::make_unique<SignHandler>("test-node", config->limits,
                                             audit_.get(), &metrics_);
    handler_->SetKeyring(*ring);
  }

  Reply Send(const TestRequest& r, int64_t now = std::time(nullptr)) {
    Incoming in;
    in.appid = r.appid;
    in.timestamp = r.timestamp;
    in.signature = r.signature;
    in.body = r.body;
    in.peer = "127.0.0.1";
    in.arrived = std::chrono::steady_clock::now();
    return handler_->Handle(in, now);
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
  TestRequest replayed = MakeRequest(testing::kRsaCert, Digest(3));
  ASSERT_EQ(Send(replayed).status, 200);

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
      {"the same request again", replayed, 401, msg::kReplayed, "replayed"},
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

}  // namespace
}  // namespace tolvex::server

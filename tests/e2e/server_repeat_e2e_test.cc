// End-to-end tests of what a retry of the tool gets from tolvex-sign-server:
// an answer lost after the server signed, a request refused by the rate
// limit and sent again, a request sent again after the time-stamp window,
// and one client's flood beside another client's request.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "cutting_proxy.h"
#include "expected_output.h"
#include "protocol/records.h"
#include "protocol/request_json.h"
#include "protocol/request_signing.h"
#include "run_tool.h"
#include "server_process.h"
#include "signing_pki.h"

namespace tolvex::e2e {
namespace {

constexpr char kAppId[] = "e2e-app";
constexpr char kSecret[] = "e2e-server-secret-5b1d";
constexpr char kFlooder[] = "e2e-flood";
constexpr char kFlooderSecret[] = "e2e-flood-secret-77a0";

class ServerRepeatE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new SigningPki(TrustDir());
    // The server refuses keys that others may read.
    for (const char* k : {"/rsa.key", "/sm2.key"}) {
      ::chmod((pki_->dir() + k).c_str(), 0600);
    }
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override { NewDir(); }

  // A fresh directory with the clients' secrets, for the next server.
  void NewDir() {
    dir_ = MakeTempDir();
    for (const auto& [name, secret] :
         {std::pair{"app", kSecret}, std::pair{"flood", kFlooderSecret}}) {
      const std::string path = dir_ + "/" + name + ".secret";
      WriteFile(path, std::string(secret) + "\n");
      ::chmod(path.c_str(), 0600);
    }
  }

  // Starts the server with the RSA key and two clients, kAppId and
  // kFlooder, with their settings app and flooder (rate and burst) and
  // limits.
  void Start(const std::string& app, const std::string& flooder,
             const std::string& limits) {
    const std::string& k = pki_->dir();
    WriteFile(dir_ + "/server.yaml",
              "node: e2e-node\n"
              "listen:\n  - tcp: 127.0.0.1:0\n"
              "audit:\n  file: audit.jsonl\n"
              "keys:\n"
              "  - cert_number: \"2001\"\n    chain: " +
                  k + "/rsa-chain.pem\n    key_file: " + k +
                  "/rsa.key\n"
                  "clients:\n"
                  "  - appid: " +
                  kAppId +
                  "\n    secret_file: app.secret\n"
                  "    certs: [\"2001\"]\n" +
                  app + "  - appid: " + kFlooder +
                  "\n    secret_file: flood.secret\n"
                  "    certs: [\"2001\"]\n" +
                  flooder + limits);
    server_ = std::make_unique<SignServerProcess>(dir_ + "/server.yaml", dir_);
  }

  // The tool's configuration for kAppId through port.
  std::string Conf(int port) {
    std::string path = dir_ + "/client-" + std::to_string(port) + ".yaml";
    WriteFile(path, "host: http://127.0.0.1:" + std::to_string(port) +
                        "\ncert: \"2001\"\nappid: " + kAppId +
                        "\nsecret: " + kSecret + "\n");
    return path;
  }

  std::string MakeData(const std::string& name, size_t size) {
    data_ = Patterned(size);
    std::string path = dir_ + "/" + name;
    WriteFile(path, data_);
    return path;
  }

  // Signs name and verifies the signature, through port.
  RunResult SignThrough(int port, const std::string& name) {
    std::string file = MakeData(name, 1000);
    RunResult r = RunTool(
        {"-f", file, "--conf", Conf(port), "-s", file + "_sign", "-tsa", "-1"},
        NoProxy());
    EXPECT_EQ(Timeless(r.out), CombinedRunOut(file, data_)) << r.err;
    return r;
  }

  std::vector<nlohmann::json> AuditLines() const {
    std::vector<nlohmann::json> lines;
    std::string text = ReadFile(dir_ + "/audit.jsonl");
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos;
         at = nl + 1) {
      lines.push_back(nlohmann::json::parse(text.substr(at, nl - at)));
    }
    return lines;
  }

  // A signing request of appid for a digest made of fill, as the tool
  // sends it.
  static std::string Request(const std::string& appid,
                             const std::string& secret, int fill) {
    protocol::PKCS7Req req;
    req.CertNumber = "2001";
    req.Data = Base64Encode(Bytes(32, static_cast<uint8_t>(fill)));
    req.TsaType = -1;
    const std::string ts = std::to_string(std::time(nullptr));
    const std::string body = protocol::EncodeRequestJson(req);
    return "POST /api/v1/pkcs7/sign HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           "Content-Type: application/json\r\nX-Zyv-Appid: " +
           appid + "\r\nX-Zyv-Timestamp: " + ts + "\r\nX-Zyv-Signature: " +
           protocol::RequestSignature(protocol::CanonicalText(req, appid, ts),
                                      secret) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  }

  static std::string Message(const HttpMessage& answer) {
    return nlohmann::json::parse(answer.body)["message"];
  }

  static SigningPki* pki_;
  std::string dir_;
  std::string data_;
  std::unique_ptr<SignServerProcess> server_;
};

SigningPki* ServerRepeatE2eTest::pki_ = nullptr;

// The first answer is lost after the server signed; the tool's retry, the
// same request again, gets it: one signature, and a repeat in the log.
TEST_F(ServerRepeatE2eTest, AnAnswerLostAfterSigningReachesTheRetry) {
  Start("", "", "");
  CuttingProxy proxy(server_->port(), 1);
  RunResult r = SignThrough(proxy.port(), "lost.iso");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find(", Attempt 1\n"), std::string::npos) << r.err;

  std::vector<HttpMessage> sent = proxy.Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].body, sent[0].body);
  for (const char* name :
       {"X-Zyv-Appid", "X-Zyv-Timestamp", "X-Zyv-Signature"}) {
    EXPECT_EQ(sent[1].Header(name), sent[0].Header(name)) << name;
  }
  std::vector<nlohmann::json> lines = AuditLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["outcome"], "signed");
  EXPECT_EQ(lines[1]["outcome"], "repeat");
  EXPECT_EQ(lines[1]["repeat_of"], lines[0]["id"]);
  EXPECT_EQ(lines[1]["data"], lines[0]["data"]);
}

// A request refused with 429 holds nothing: sent again after its
// Retry-After it is signed, and a repeat of it is answered although the
// client's tokens are spent again.
TEST_F(ServerRepeatE2eTest, ARequestRefusedWith429IsSignedAfterItsRetryAfter) {
  Start("    rate: 0.25\n    burst: 1\n", "", "");
  CuttingProxy proxy(server_->port(), 0);
  EXPECT_EQ(SignThrough(proxy.port(), "first.iso").status, 0);
  std::string file = MakeData("limited.iso", 2000);
  RunResult limited =
      RunTool({"-f", file, "--conf", Conf(proxy.port())}, NoProxy());
  ASSERT_EQ(limited.out, FailedRunOut(file, data_, "rate limit exceeded"));
  ASSERT_EQ(proxy.Requests().size(), 2u);
  const std::string again = proxy.Requests()[1].Raw();

  HttpMessage refused = Exchange(server_->port(), again);
  ASSERT_EQ(refused.Status(), 429);
  std::this_thread::sleep_for(
      std::chrono::seconds(std::stoi(refused.Header("Retry-After"))));
  HttpMessage signed_now = Exchange(server_->port(), again);
  EXPECT_EQ(signed_now.Status(), 200) << signed_now.body;
  HttpMessage repeated = Exchange(server_->port(), again);
  EXPECT_EQ(repeated.Status(), 200);
  EXPECT_EQ(repeated.body, signed_now.body);

  std::vector<std::string> outcomes;
  for (const nlohmann::json& line : AuditLines()) {
    outcomes.push_back(line["outcome"]);
  }
  EXPECT_EQ(outcomes,
            (std::vector<std::string>{"signed", "rate_limited", "rate_limited",
                                      "signed", "repeat"}));
}

// Once its time-stamp has left the window, the same request is refused as
// stale; the tool's next run is a new request and is signed.
TEST_F(ServerRepeatE2eTest, AfterTheWindowTheSameRequestIsStale) {
  Start("", "", "limits:\n  timestamp_window: 1\n");
  CuttingProxy proxy(server_->port(), 0);
  EXPECT_EQ(SignThrough(proxy.port(), "window.iso").status, 0);
  ASSERT_EQ(proxy.Requests().size(), 1u);
  const HttpMessage sent = proxy.Requests()[0];
  const int64_t ts = std::stoll(sent.Header("X-Zyv-Timestamp"));
  while (std::time(nullptr) <= ts + 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(Exchange(server_->port(), sent.Raw()).Status(), 401);
  EXPECT_EQ(SignThrough(server_->port(), "window.iso").status, 0);
  std::vector<std::string> outcomes;
  for (const nlohmann::json& line : AuditLines()) {
    outcomes.push_back(line["outcome"]);
  }
  EXPECT_EQ(outcomes,
            (std::vector<std::string>{"signed", "stale_timestamp", "signed"}));
}

// One client floods the server: rate-limited, its refusals take no room;
// unlimited, it fills its own share of the store (16 entries, 8 for each
// of the two clients) and is told the server is busy. Either way the other
// client's next request is signed.
TEST_F(ServerRepeatE2eTest, AFloodByOneClientLeavesTheOtherServed) {
  struct Case {
    const char* reason;
    const char* flooder;
    int signed_at_most;
    int busy_status;
  } cases[] = {
      {"rate-limited", "    rate: 1\n    burst: 1\n", 8, 429},
      {"unlimited", "", 8, 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    NewDir();
    Start("", c.flooder, "limits:\n  replay_cache_entries: 16\n");
    int signed_count = 0, refused = 0;
    for (int i = 0; i < 40; ++i) {
      HttpMessage a =
          Exchange(server_->port(), Request(kFlooder, kFlooderSecret, i));
      if (a.Status() == 200) {
        ++signed_count;
      } else {
        EXPECT_EQ(a.Status(), c.busy_status) << a.body;
        if (a.Status() == 503) {
          EXPECT_EQ(Message(a),
                    "server busy: too many recent requests, retry later");
        }
        ++refused;
      }
    }
    EXPECT_LE(signed_count, c.signed_at_most);
    EXPECT_GE(refused, 40 - c.signed_at_most);
    EXPECT_EQ(SignThrough(server_->port(), "other.iso").status, 0);
    EXPECT_EQ(server_->Stop(), 0);
  }
}

}  // namespace
}  // namespace tolvex::e2e

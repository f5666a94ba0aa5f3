/*
 * Exercises SignServer end to end over real sockets. Each test builds a config in a temporary
 * directory with one SM2 signer under cert number 1001 and one app. It starts the server through
 * RunningServer and sends requests with httplib clients, signed the way the tool signs them.
 * RunningServer calls Create, then Bind, then runs Serve on its own thread; its destructor calls
 * Stop before joining, so every test also checks that Stop ends Serve. The fault tests check what
 * each fault looks like on the wire: a redirect, a gzip body, a closed port and a cut-short delay.
 */
#include "sign_service/server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/base64.h"
#include "protocol/request_json.h"
#include "protocol/request_signing.h"
#include "sign_service/testing.h"
#include "testkit/test_pki.h"
#include "testkit/testing.h"

namespace tolvex::signservice {
namespace {

using testkit::KeyType;

constexpr char kAppId[] = "app-1";
constexpr char kSecret[] = "s3cret";

// A running service on a free loopback port, stopped at the end.
class RunningServer {
 public:
  // Failures are recorded with EXPECT and the object stays usable. After a failed Create there is
  // no server and no thread, and port() gives -1.
  RunningServer(const ServiceConfig& cfg, const ServerOptions& options) {
    StatusOr<std::unique_ptr<SignServer>> s = SignServer::Create(cfg, options);
    EXPECT_TRUE(s.ok()) << s.status().message();
    if (!s.ok()) return;
    server_ = std::move(*s);
    StatusOr<int> port = server_->Bind();
    EXPECT_TRUE(port.ok()) << port.status().message();
    port_ = port.ok() ? *port : -1;
    // Serve blocks until Stop, so it needs a thread of its own. The lambda captures this, so the
    // object must outlive the thread; the destructor's join ensures that.
    thread_ = std::thread([this] { server_->Serve(); });
  }
  // Stop must come before join. Otherwise Serve never returns and the join would hang the test.
  ~RunningServer() {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  SignServer& server() { return *server_; }

 private:
  std::unique_ptr<SignServer> server_;
  std::thread thread_;
  int port_ = -1;
};

class SignServerTest : public ::testing::Test {
 protected:
  // The prefix contains a dot so that a test can show the prefix is matched as literal text.
  // timestamp_window keeps its default of 300 seconds.
  void SetUp() override {
    Status signer = testing::WriteSigner(dir_, KeyType::kSm2);
    ASSERT_TRUE(signer.ok()) << signer.message();
    cfg_.prefix = "/p.q";
    cfg_.apps = {{kAppId, kSecret}};
    cfg_.signers = {{"1001", dir_ + "/signer.key", dir_ + "/chain.pem"}};
  }

  void UseTls() {
    StatusOr<UniquePtr<EVP_PKEY>> key = testkit::NewKey(KeyType::kP256);
    ASSERT_TRUE(key.ok());
    testkit::CertSpec spec;
    spec.common_name = "127.0.0.1";
    StatusOr<testkit::Issued> tls = testkit::IssueCert(spec, std::move(*key));
    ASSERT_TRUE(tls.ok());
    StatusOr<std::string> pem = testkit::PrivateKeyPem(tls->key.get());
    ASSERT_TRUE(pem.ok());
    ASSERT_TRUE(testkit::WriteTextFile(dir_ + "/tls.crt", tls->pem).ok());
    ASSERT_TRUE(testkit::WriteTextFile(dir_ + "/tls.key", *pem).ok());
    cfg_.tls_cert_file = dir_ + "/tls.crt";
    cfg_.tls_key_file = dir_ + "/tls.key";
  }

  // Sends a signing request signed as the tool signs it.
  template <typename Client>
  static httplib::Result Post(Client& cli, const std::string& path) {
    // The data is 32 bytes, each of value 7, in base64. The request uses cert number 1001, the
    // only signer configured.
    protocol::PKCS7Req req;
    req.CertNumber = "1001";
    req.Data = Base64Encode(Bytes(32, 7));
    // The current Unix time in seconds, so the request falls inside the 300-second window.
    std::string ts = std::to_string(std::time(nullptr));
    // The signature covers the canonical text of the request, the appid and the timestamp, keyed
    // with the app's secret; the three headers carry the parts the server needs to recompute it.
    std::string sig = protocol::RequestSignature(
        protocol::CanonicalText(req, kAppId, ts), kSecret);
    httplib::Headers headers = {{"X-Zyv-Appid", kAppId},
                                {"X-Zyv-Timestamp", ts},
                                {"X-Zyv-Signature", sig}};
    return cli.Post(path, headers, protocol::EncodeRequestJson(req),
                    "application/json");
  }

  // This dereferences the result, so callers check r first.
  static int Code(const httplib::Result& r) {
    return nlohmann::json::parse(r->body)["code"].get<int>();
  }

  ::tolvex::testkit::TempDir tmp_;
  // This depends on tmp_ being declared first, because members are initialised in declaration
  // order.
  const std::string dir_ = tmp_.path();
  ServiceConfig cfg_;
};

TEST_F(SignServerTest, AnswersUnderThePrefixOnly) {
  RunningServer s(cfg_, {});
  httplib::Client cli("127.0.0.1", s.port());
  EXPECT_EQ(s.server().BaseUrl(),
            "http://127.0.0.1:" + std::to_string(s.port()) + "/p.q");
  httplib::Result r = Post(cli, "/p.q/api/v1/pkcs7/sign");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(Code(r), 0);
  // The prefix is a path, not a pattern: "." matches only itself.
  r = Post(cli, "/pxq/api/v1/pkcs7/sign");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  // Once a prefix is configured, the bare signing path is not served.
  r = Post(cli, "/api/v1/pkcs7/sign");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

// Location is relative: kRedirectPrefix, then the prefix, then kSignPath. Following it by hand
// must reach a route that signs normally.
TEST_F(SignServerTest, RedirectFaultSendsToAnotherPrefixThatAnswers) {
  RunningServer s(cfg_, {Fault::kRedirect});
  httplib::Client cli("127.0.0.1", s.port());
  httplib::Result r = Post(cli, "/p.q/api/v1/pkcs7/sign");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 307);
  EXPECT_EQ(r->get_header_value("Location"), "/moved/p.q/api/v1/pkcs7/sign");
  r = Post(cli, "/moved/p.q/api/v1/pkcs7/sign");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(Code(r), 0);
}

TEST_F(SignServerTest, GzipFaultEncodesTheAnswer) {
  RunningServer s(cfg_, {Fault::kGzip});
  httplib::Client cli("127.0.0.1", s.port());
  httplib::Result r = Post(cli, "/p.q/api/v1/pkcs7/sign");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Content-Encoding"), "gzip");
  EXPECT_EQ(Code(r), 0);  // httplib inflated it
}

// Even when the client offers gzip and br, no fault means no Content-Encoding, so compression
// comes only from Fault::kGzip.
TEST_F(SignServerTest, PlainAnswersAreNotCompressed) {
  RunningServer s(cfg_, {});
  httplib::Client cli("127.0.0.1", s.port());
  httplib::Headers accept = {{"Accept-Encoding", "gzip, br"}};
  cli.set_default_headers(accept);
  httplib::Result r = Post(cli, "/p.q/api/v1/pkcs7/sign");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Content-Encoding"), "");
}

// Bind still reports a positive port. Because that port was released again, the request fails at
// connect, with no response at all.
TEST_F(SignServerTest, RefuseFaultLeavesThePortClosed) {
  RunningServer s(cfg_, {Fault::kRefuse});
  ASSERT_GT(s.port(), 0);
  httplib::Client cli("127.0.0.1", s.port());
  httplib::Result r = Post(cli, "/p.q/api/v1/pkcs7/sign");
  EXPECT_FALSE(r);
  EXPECT_EQ(r.error(), httplib::Error::Connection);
}

// The delay is 600000 ms, ten minutes. The client gives up after 1 second with a Read error, and
// leaving the block calls Stop. The whole test stays under a minute only if Stop ends the pending
// wait.
TEST_F(SignServerTest, StopCutsTheSlowDelayShort) {
  auto start = std::chrono::steady_clock::now();
  {
    RunningServer s(cfg_, {Fault::kSlow, 600000});
    httplib::Client cli("127.0.0.1", s.port());
    cli.set_read_timeout(1, 0);
    httplib::Result r = Post(cli, "/p.q/api/v1/pkcs7/sign");
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error(), httplib::Error::Read);
  }  // Stop and join here; a ten-minute wait would show.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
}

// The test passes only if Serve returns at once instead of blocking, because Stop was already
// called.
TEST_F(SignServerTest, StopBeforeServeMakesServeReturn) {
  StatusOr<std::unique_ptr<SignServer>> s = SignServer::Create(cfg_, {});
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->Bind().ok());
  (*s)->Stop();
  (*s)->Serve();
}

// The client without verification gets a signature. The strict client fails the handshake with
// SSLServerVerification.
TEST_F(SignServerTest, ServesHttpsWithTheConfiguredCertificate) {
  UseTls();
  RunningServer s(cfg_, {});
  EXPECT_TRUE(s.server().BaseUrl().starts_with("https://127.0.0.1:"));
  httplib::SSLClient cli("127.0.0.1", s.port());
  cli.enable_server_certificate_verification(false);
  httplib::Result r = Post(cli, "/p.q/api/v1/pkcs7/sign");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(Code(r), 0);

  httplib::SSLClient strict("127.0.0.1", s.port());
  strict.enable_server_certificate_verification(true);
  r = Post(strict, "/p.q/api/v1/pkcs7/sign");
  EXPECT_FALSE(r);
  EXPECT_EQ(r.error(), httplib::Error::SSLServerVerification);
}

// A non-loopback listen address gives the exact config message. A missing signer key or a missing
// TLS key only needs to make Create fail.
TEST_F(SignServerTest, CreateRefusesANonLoopbackAddressAndBadFiles) {
  ServiceConfig open = cfg_;
  open.listen = "0.0.0.0";
  EXPECT_EQ(SignServer::Create(open, {}).status().message(),
            "config: listen must be a loopback address");
  ServiceConfig no_key = cfg_;
  no_key.signers[0].key_file = dir_ + "/missing.key";
  EXPECT_FALSE(SignServer::Create(no_key, {}).ok());
  ServiceConfig bad_tls = cfg_;
  bad_tls.tls_cert_file = dir_ + "/chain.pem";
  bad_tls.tls_key_file = dir_ + "/missing.key";
  EXPECT_FALSE(SignServer::Create(bad_tls, {}).ok());
}

}  // namespace
}  // namespace tolvex::signservice

/*
 * Tests ServiceHandler end to end against a signer written into a temporary directory. Each test
 * builds a handler from the fixture's configuration, sends requests signed the way the client tool
 * signs them, and checks the status, the body and the logged outcome. The expected refusals and
 * success bodies are those of the signing server, including 403 for an unknown certificate number.
 * Faults chosen at creation shape the answer, yet authentication still runs first. Further tests
 * cover key-file permissions at Create and the removal of the handler's temporary files once it is
 * gone.
 */
#include "sign_service/service_handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/pem.h"
#include "protocol/request_json.h"
#include "protocol/request_signing.h"
#include "server/sign_handler.h"
#include "sign_service/testing.h"
#include "testkit/test_pki.h"
#include "testkit/testing.h"

namespace tolvex::signservice {
namespace {

using Json = nlohmann::json;
using testkit::KeyType;

constexpr char kAppId[] = "app-1";
constexpr char kSecret[] = "very-secret-value";
const std::string kDigest = Base64Encode(Bytes(32, 0xAB));
const std::string kChunk = Base64Encode(Bytes(32, 0xCD));

// An RSA signer "1001" in a temporary directory, and a configuration of two
// apps that may use it.
class ServiceHandlerTest : public ::testing::Test {
 protected:
  // SetUp must succeed before any test builds a handler, because Create reads the key and chain
  // that WriteSigner leaves in dir_, and the signer entry names exactly those two files. The
  // second app, "other", lets a test sign with a configured appid but with another app's secret.
  void SetUp() override {
    Status signer = testing::WriteSigner(dir_, KeyType::kRsa2048);
    ASSERT_TRUE(signer.ok()) << signer.message();
    cfg_.apps = {{kAppId, kSecret}, {"other", "x"}};
    cfg_.signers = {{"1001", dir_ + "/signer.key", dir_ + "/chain.pem"}};
  }

  // Returns nullptr when Create fails, after recording a non-fatal failure, so callers assert on
  // the pointer before using it. Each call builds a new handler, so a fault applies to one handler
  // only.
  std::unique_ptr<ServiceHandler> Make(Fault fault = Fault::kNone) {
    StatusOr<std::unique_ptr<ServiceHandler>> h =
        ServiceHandler::Create(cfg_, fault);
    EXPECT_TRUE(h.ok()) << h.status().message();
    return h.ok() ? std::move(*h) : nullptr;
  }

  // The default request names the fixture's signer "1001", carries a 32-byte digest and sets
  // TsaType to -1. A non-empty chunk selects the chunk-signer path, which the outcome text of the
  // first test reflects.
  static protocol::PKCS7Req MakeReq(std::string chunk = "") {
    protocol::PKCS7Req req;
    req.CertNumber = "1001";
    req.Data = kDigest;
    req.ChunkData = std::move(chunk);
    req.TsaType = -1;
    return req;
  }

  // A request signed the way the tool signs it, sent now.
  static Request Signed(const protocol::PKCS7Req& req, int64_t ts = Now(),
                        const std::string& appid = kAppId,
                        const std::string& secret = kSecret) {
    // The timestamp travels as decimal text and is part of the canonical text, so the signature
    // covers it. Changing the timestamp after signing would break the match.
    std::string t = std::to_string(ts);
    std::string canonical = protocol::CanonicalText(req, appid, t);
    return Request{appid, t, protocol::RequestSignature(canonical, secret),
                   protocol::EncodeRequestJson(req), "127.0.0.1"};
  }

  static int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

  static std::string SignData(const Answer& a) {
    // Parsing throws if the body is not JSON or has no data.sign_data string, so call this only on
    // success answers.
    return Json::parse(a.body)["data"]["sign_data"].get<std::string>();
  }

  ::tolvex::testkit::TempDir tmp_;
  // This member is declared after tmp_, so members initialise in that order and the TempDir
  // already exists when its path is read. Swapping the two declarations would read an
  // unconstructed TempDir.
  const std::string dir_ = tmp_.path();
  ServiceConfig cfg_;
};

TEST_F(ServiceHandlerTest, SignsAnAuthenticRequestAsTheServerDoes) {
  std::unique_ptr<ServiceHandler> h = Make();
  ASSERT_NE(h, nullptr);
  // Runs once without a chunk and once with kChunk. Both runs must answer 200 with the server's
  // JSON prefix and a sign_data that is base64 of a PEM file.
  for (const std::string& chunk : {std::string(), kChunk}) {
    Answer a = h->Handle(Signed(MakeReq(chunk)), Now());
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_TRUE(
        a.body.starts_with(R"({"code":0,"message":"","data":{"sign_data":")"))
        << a.body;
    StatusOr<Bytes> file = Base64Decode(SignData(a));
    ASSERT_TRUE(file.ok());
    EXPECT_TRUE(DecodeFirstPemBlock(ToString(*file)).has_value());
    EXPECT_EQ(a.outcome,
              std::string("signed ") +
                  (chunk.empty() ? "whole file" : "with chunk signer") +
                  " cert_number=1001 tsa_type=-1");
  }
}

// The refusals are the signing server's, texts and statuses alike; an
// unknown certificate number is refused with 403 as tolvex-sign-server
// refuses it.
TEST_F(ServiceHandlerTest, RefusesAsTheServerRefuses) {
  std::unique_ptr<ServiceHandler> h = Make();
  ASSERT_NE(h, nullptr);
  const int64_t now = Now();
  protocol::PKCS7Req unknown_cert = MakeReq();
  unknown_cert.CertNumber = "9999";
  protocol::PKCS7Req short_digest = MakeReq();
  short_digest.Data = Base64Encode(Bytes(31, 1));
  // The tampered request keeps headers signed for the original body but carries a body with a
  // different digest, so only the signature check can catch it.
  Request tampered = Signed(MakeReq(kChunk), now);
  protocol::PKCS7Req changed = MakeReq(kChunk);
  changed.Data = Base64Encode(Bytes(32, 0x01));
  tampered.body = protocol::EncodeRequestJson(changed);
  struct Case {
    Request in;
    int status;
    std::string_view message;
    const char* reason;
  } cases[] = {
      {Signed(MakeReq(), now, "nobody"), 401, server::msg::kUnknownAppid,
       "appid not configured"},
      {Signed(MakeReq(), now, kAppId, "guess"), 401,
       server::msg::kSignatureMismatch, "wrong secret"},
      {Signed(MakeReq(), now, "other", kSecret), 401,
       server::msg::kSignatureMismatch, "another app's secret"},
      {tampered, 401, server::msg::kSignatureMismatch,
       "digest changed after signing"},
      {Signed(MakeReq(), now - 301), 401, server::msg::kStaleTimestamp,
       "too old"},
      {Signed(unknown_cert, now), 403, server::msg::kCertNotAllowed,
       "no such signer"},
      {Signed(short_digest, now), 400, server::msg::kInvalidData,
       "31-byte digest"},
  };
  // All cases run at the same now, so only the 301-second-old case depends on the service's
  // timestamp window. Each refusal must match the server's error JSON and must log "refused: "
  // followed by its message.
  for (const Case& c : cases) {
    Answer a = h->Handle(c.in, now);
    EXPECT_EQ(a.status, c.status) << c.reason;
    EXPECT_EQ(a.body, server::ErrorJson(c.status, c.message)) << c.reason;
    EXPECT_EQ(a.outcome, "refused: " + std::string(c.message)) << c.reason;
  }
}

// The tool's tests sign one file several times within a second; the local
// service answers each of them.
TEST_F(ServiceHandlerTest, TheSameRequestTwiceIsSignedTwice) {
  std::unique_ptr<ServiceHandler> h = Make();
  ASSERT_NE(h, nullptr);
  // The identical request, with the same timestamp and signature, is expected to succeed both
  // times; no replay refusal may occur.
  Request in = Signed(MakeReq());
  EXPECT_EQ(h->Handle(in, Now()).status, 200);
  EXPECT_EQ(h->Handle(in, Now()).status, 200);
}

TEST_F(ServiceHandlerTest, FaultsShapeTheAnswer) {
  Request in = Signed(MakeReq());
  struct Case {
    Fault fault;
    int status;
    std::string body;
  } cases[] = {
      {Fault::kHttp500, 500, R"({"code":500,"message":"internal error"})"},
      {Fault::kEmpty, 200, ""},
      {Fault::kEmptyJson, 200, "{}"},
      {Fault::kAlreadySigned, 200,
       R"({"code":1,"message":"Here a same certificate present or p7 is wrong"})"},
      {Fault::kNulBytes, 200,
       R"({"code":0,"message":"","data":{"sign_data":"AAAA"}})"},
      {Fault::kPlainText, 200,
       R"({"code":0,"message":"","data":{"sign_data":"dGhpcyBpcyBubyBzaWduYXR1cmUK"}})"},
  };
  // A fresh handler is built for each fault, since the fault is fixed at creation. Each of these
  // cases answers with the JSON content type, even when the body is empty or not JSON.
  for (const Case& c : cases) {
    std::unique_ptr<ServiceHandler> h = Make(c.fault);
    ASSERT_NE(h, nullptr);
    Answer a = h->Handle(in, Now());
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.content_type, "application/json; charset=utf-8") << c.body;
    EXPECT_EQ(a.body, c.body);
  }
  // The HTML fault is checked on its own because it answers 502 with an HTML content type and
  // page.
  Answer html = Make(Fault::kHtml)->Handle(in, Now());
  EXPECT_EQ(html.status, 502);
  EXPECT_EQ(html.content_type, "text/html; charset=utf-8");
  EXPECT_TRUE(html.body.starts_with("<html>"));
}

TEST_F(ServiceHandlerTest, AnswerFaultsStillRequireAuthentication) {
  // These faults change only the answer. With a wrong secret, each of them must still give 401.
  for (Fault fault : {Fault::kAlreadySigned, Fault::kEmptyJson,
                      Fault::kOtherDigest, Fault::kLineBreaks}) {
    Answer a =
        Make(fault)->Handle(Signed(MakeReq(), Now(), kAppId, "guess"), Now());
    EXPECT_EQ(a.status, 401) << a.outcome;
  }
}

TEST_F(ServiceHandlerTest, LineBreakFaultKeepsTheSignatureDecodable) {
  Answer a = Make(Fault::kLineBreaks)->Handle(Signed(MakeReq()), Now());
  std::string text = SignData(a);
  // Walks the CRLF-terminated lines. Each line holds at most 64 characters, and every line but the
  // last holds exactly 64. The text must end in CRLF, or the last find fails. Afterwards the text,
  // line breaks included, must still decode to a PEM file.
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find("\r\n", pos);
    ASSERT_NE(eol, std::string::npos);
    EXPECT_LE(eol - pos, 64u);
    if (eol + 2 < text.size()) {
      EXPECT_EQ(eol - pos, 64u);
    }
    pos = eol + 2;
  }
  StatusOr<Bytes> file = Base64Decode(text);
  ASSERT_TRUE(file.ok()) << file.status().message();
  EXPECT_TRUE(DecodeFirstPemBlock(ToString(*file)).has_value());
}

TEST_F(ServiceHandlerTest, BadBase64FaultBreaksAtByteTen) {
  Answer a = Make(Fault::kBadBase64)->Handle(Signed(MakeReq()), Now());
  // The fault inserts '!' after the tenth character, so a decoder that counts bytes from zero
  // reports byte 10.
  StatusOr<Bytes> file = Base64Decode(SignData(a));
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.status().message(), "illegal base64 data at input byte 10");
}

// A genuine signature file by the same signer, but not the one of the
// request: the tool's check of the answer must tell them apart.
TEST_F(ServiceHandlerTest, OtherDigestFaultSignsOtherDigests) {
  // Both handlers sign the same request with a chunk, so the fault alters both digests of the
  // second answer.
  Request in = Signed(MakeReq(kChunk));
  Answer genuine = Make()->Handle(in, Now());
  Answer other = Make(Fault::kOtherDigest)->Handle(in, Now());
  ASSERT_EQ(other.status, 200) << other.body;
  EXPECT_TRUE(other.outcome.ends_with(", other digests")) << other.outcome;
  StatusOr<Bytes> a = Base64Decode(SignData(genuine));
  StatusOr<Bytes> b = Base64Decode(SignData(other));
  ASSERT_TRUE(a.ok() && b.ok());
  std::optional<Bytes> der_a = DecodeFirstPemBlock(ToString(*a));
  std::optional<Bytes> der_b = DecodeFirstPemBlock(ToString(*b));
  ASSERT_TRUE(der_a && der_b);
  // RSA PKCS #1 v1.5 signatures are deterministic: only the digests differ.
  EXPECT_EQ(der_a->size(), der_b->size());
  // Equal size but different bytes shows that the other-digest answer is a well-formed file whose
  // content follows the altered digests.
  EXPECT_NE(*der_a, *der_b);
}

// The server refuses a key that others may read, as tolvex-sign-server does.
TEST_F(ServiceHandlerTest, CreateRefusesAKeyOthersMayRead) {
  // Mode 0644 lets group and others read the key. Create must then fail, with a message that names
  // the first signer entry.
  ASSERT_EQ(::chmod((dir_ + "/signer.key").c_str(), 0644), 0);
  StatusOr<std::unique_ptr<ServiceHandler>> h =
      ServiceHandler::Create(cfg_, Fault::kNone);
  ASSERT_FALSE(h.ok());
  EXPECT_TRUE(h.status().message().starts_with("config: signers[0]: "))
      << h.status().message();
}

// The audit log lives in a private directory that goes with the handler.
TEST_F(ServiceHandlerTest, LeavesNothingBehindInTheTemporaryDirectory) {
  // Points TMPDIR at a fresh directory so anything the handler writes there can be observed.
  testkit::TempDir tmp;
  const char* old = getenv("TMPDIR");
  // The value is copied because a later setenv may overwrite the string that getenv returned.
  std::string saved = old != nullptr ? old : "";
  setenv("TMPDIR", tmp.path().c_str(), 1);
  {
    // The handler lives only inside this scope. After one request it must have left something in
    // the directory.
    std::unique_ptr<ServiceHandler> h = Make();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->Handle(Signed(MakeReq()), Now()).status, 200);
    EXPECT_FALSE(std::filesystem::is_empty(tmp.path()));
  }
  // TMPDIR is restored before the final check, so later tests see the original environment even if
  // that check fails.
  if (old != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  // Once the handler is destroyed, the directory must be empty again.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

}  // namespace
}  // namespace tolvex::signservice

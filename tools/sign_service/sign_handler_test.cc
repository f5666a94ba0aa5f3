/*
 * Unit tests of SignHandler and LoadSigner, using in-memory keys and a fixed clock. Each handler
 * gets the RSA signer "1001" with a leaf-then-root chain, two apps and a 300-second window.
 * Requests are signed with the client's canonical text and request signature, then altered to
 * provoke each refusal. Answer bodies are compared as whole strings, so they depend on the
 * handler's key order. LoadSigner is tested on files written to a temporary directory, including a
 * key that belongs to the wrong certificate.
 */
#include "sign_service/sign_handler.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/pem.h"
#include "protocol/request_json.h"
#include "protocol/request_signing.h"
#include "testkit/test_pki.h"
#include "testkit/testing.h"

namespace tolvex::signservice {
namespace {

using Json = nlohmann::json;
using testkit::KeyType;

// One fixed now is passed to both Signed and Handle, so the window checks do not depend on the
// real clock.
constexpr int64_t kNow = 1700000000;
constexpr char kAppId[] = "app-1";
constexpr char kSecret[] = "very-secret-value";
const std::string kDigest = Base64Encode(Bytes(32, 0xAB));
const std::string kChunk = Base64Encode(Bytes(32, 0xCD));

Signer RsaSigner() {
  StatusOr<testkit::Issued> root = testkit::MakeRoot(KeyType::kRsa2048, "R");
  EXPECT_TRUE(root.ok());
  StatusOr<testkit::Issued> leaf =
      testkit::MakeLeaf(KeyType::kRsa2048, "Leaf", *root);
  EXPECT_TRUE(leaf.ok());
  Signer s;
  s.cert_number = "1001";
  s.key = std::move(leaf->key);
  // Leaf first, then root, which is the order LoadSigner produces from a chain file.
  s.chain = {leaf->der, root->der};
  return s;
}

// The handler must own its signer: Signer holds a unique key pointer, so it is moved in.
SignHandler MakeHandler(Fault fault = Fault::kNone) {
  std::vector<Signer> signers;
  signers.push_back(RsaSigner());
  return SignHandler({{kAppId, kSecret}, {"other", "x"}}, std::move(signers),
                     300, fault);
}

// Data is base64 of 32 bytes of 0xAB. An empty chunk selects whole-file signing.
protocol::PKCS7Req MakeReq(std::string chunk = "") {
  protocol::PKCS7Req req;
  req.CertNumber = "1001";
  req.Data = kDigest;
  req.ChunkData = std::move(chunk);
  req.TsaType = -1;
  return req;
}

// A request signed the way the tool signs it.
Incoming Signed(const protocol::PKCS7Req& req, int64_t ts = kNow,
                const std::string& appid = kAppId,
                const std::string& secret = kSecret) {
  // The timestamp is decimal text, which Handle parses back with strtoll.
  std::string t = std::to_string(ts);
  std::string canonical = protocol::CanonicalText(req, appid, t);
  return Incoming{appid, t, protocol::RequestSignature(canonical, secret),
                  protocol::EncodeRequestJson(req)};
}

std::string SignData(const Answer& a) {
  Json j = Json::parse(a.body);
  return j["data"]["sign_data"].get<std::string>();
}

TEST(SignHandlerTest, SignsAnAuthenticRequest) {
  SignHandler h = MakeHandler();
  for (const std::string& chunk : {std::string(), kChunk}) {
    Answer a = h.Handle(Signed(MakeReq(chunk)), kNow);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.content_type, "application/json; charset=utf-8");
    ASSERT_TRUE(
        a.body.starts_with(R"({"code":0,"message":"","data":{"sign_data":")"))
        << a.body;
    StatusOr<Bytes> file = Base64Decode(SignData(a));
    ASSERT_TRUE(file.ok());
    std::optional<Bytes> der = DecodeFirstPemBlock(ToString(*file));
    ASSERT_TRUE(der.has_value());
    EXPECT_FALSE(der->empty());
    // The outcome must name the path taken: "whole file" without a chunk and "chunk signer" with
    // one.
    EXPECT_NE(a.outcome.find(chunk.empty() ? "whole file" : "chunk signer"),
              std::string::npos);
  }
}

TEST(SignHandlerTest, RefusesRequestsThatDoNotAuthenticate) {
  SignHandler h = MakeHandler();
  // Each variant starts from a request signed for req, then changes one header or the body, so
  // exactly one check fails.
  protocol::PKCS7Req req = MakeReq(kChunk);
  Incoming tampered = Signed(req);
  protocol::PKCS7Req changed = req;
  changed.Data = Base64Encode(Bytes(32, 0x01));
  tampered.body = protocol::EncodeRequestJson(changed);
  Incoming tsa_changed = Signed(req);
  changed = req;
  changed.TsaType = 1;
  tsa_changed.body = protocol::EncodeRequestJson(changed);
  // An empty signature header is refused as a signature mismatch, not as a separate error.
  Incoming no_signature = Signed(req);
  no_signature.signature.clear();
  Incoming bad_ts = Signed(req);
  // "17e8" begins with digits but is not all digits. strtoll stops at 'e', and the handler refuses
  // the value as out of range.
  bad_ts.timestamp = "17e8";

  struct Case {
    Incoming in;
    std::string message;
    const char* reason;
  } cases[] = {
      {Signed(req, kNow, "nobody"), "unknown appid", "appid not configured"},
      {Signed(req, kNow, kAppId, "guess"), "signature mismatch",
       "wrong secret"},
      {Signed(req, kNow, "other", kSecret), "signature mismatch",
       "another app's secret"},
      {tampered, "signature mismatch", "digest changed after signing"},
      {tsa_changed, "signature mismatch", "tsa_type changed after signing"},
      {no_signature, "signature mismatch", "no signature header"},
      {Signed(req, kNow - 301), "timestamp out of range", "too old"},
      {Signed(req, kNow + 301), "timestamp out of range", "from the future"},
      {bad_ts, "timestamp out of range", "not a number"},
  };
  // Every case must give 401 with the handler's exact JSON, and the logged outcome must never
  // contain the secret.
  for (const Case& c : cases) {
    Answer a = h.Handle(c.in, kNow);
    EXPECT_EQ(a.status, 401) << c.reason;
    EXPECT_EQ(a.body, R"({"code":401,"message":")" + c.message + R"("})")
        << c.reason;
    EXPECT_EQ(a.outcome.find(kSecret), std::string::npos) << c.reason;
  }
  // The edges of the window still count.
  EXPECT_EQ(h.Handle(Signed(req, kNow - 300), kNow).status, 200);
  // The bounds are inclusive: 300 seconds either side passes, while 301 was refused above.
  EXPECT_EQ(h.Handle(Signed(req, kNow + 300), kNow).status, 200);
}

TEST(SignHandlerTest, RefusesMalformedRequests) {
  SignHandler h = MakeHandler();
  protocol::PKCS7Req short_digest = MakeReq();
  short_digest.Data = Base64Encode(Bytes(31, 1));
  protocol::PKCS7Req bad_chunk = MakeReq("not base64!");
  protocol::PKCS7Req unknown_cert = MakeReq();
  unknown_cert.CertNumber = "9999";
  // These bodies replace the signed ones. Because parsing runs before authentication, they get
  // 400, not 401.
  Incoming not_json = Signed(MakeReq());
  not_json.body = "<html>";
  Incoming array = Signed(MakeReq());
  array.body = "[]";
  Incoming number_data = Signed(MakeReq());
  // A number where a string belongs rejects the whole body, not just that member.
  number_data.body = R"({"data":5})";

  struct Case {
    Incoming in;
    int status;
    std::string message;
    const char* reason;
  } cases[] = {
      {not_json, 400, "invalid request body", "not JSON"},
      {array, 400, "invalid request body", "JSON but not an object"},
      {number_data, 400, "invalid request body", "data is a number"},
      {Signed(short_digest), 400, "invalid data", "31-byte digest"},
      {Signed(bad_chunk), 400, "invalid chunk_data", "chunk not base64"},
      {Signed(unknown_cert), 404, "unknown cert_number", "no such signer"},
  };
  // Malformed digests are checked after authentication, so these requests are properly signed. An
  // unknown certificate number answers 404 here.
  for (const Case& c : cases) {
    Answer a = h.Handle(c.in, kNow);
    EXPECT_EQ(a.status, c.status) << c.reason;
    EXPECT_EQ(a.body, "{\"code\":" + std::to_string(c.status) +
                          ",\"message\":\"" + c.message + "\"}")
        << c.reason;
  }
}

TEST(SignHandlerTest, FaultsShapeTheAnswer) {
  Incoming in = Signed(MakeReq());
  struct Case {
    Fault fault;
    int status;
    std::string content_type;
    std::string body;
  } cases[] = {
      {Fault::kHttp500, 500, "application/json; charset=utf-8",
       R"({"code":500,"message":"internal error"})"},
      {Fault::kEmpty, 200, "application/json; charset=utf-8", ""},
      {Fault::kEmptyJson, 200, "application/json; charset=utf-8", "{}"},
      {Fault::kAlreadySigned, 200, "application/json; charset=utf-8",
       R"({"code":1,"message":"Here a same certificate present or p7 is wrong"})"},
      {Fault::kNulBytes, 200, "application/json; charset=utf-8",
       R"({"code":0,"message":"","data":{"sign_data":"AAAA"}})"},
      {Fault::kPlainText, 200, "application/json; charset=utf-8",
       R"({"code":0,"message":"","data":{"sign_data":"dGhpcyBpcyBubyBzaWduYXR1cmUK"}})"},
  };
  for (const Case& c : cases) {
    // A new handler is built for each fault, since the fault is fixed at construction.
    Answer a = MakeHandler(c.fault).Handle(in, kNow);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.content_type, c.content_type) << c.body;
    EXPECT_EQ(a.body, c.body);
  }
  Answer html = MakeHandler(Fault::kHtml).Handle(in, kNow);
  EXPECT_EQ(html.status, 502);
  EXPECT_EQ(html.content_type, "text/html; charset=utf-8");
  EXPECT_TRUE(html.body.starts_with("<html>"));
}

TEST(SignHandlerTest, LineBreakFaultKeepsTheSignatureDecodable) {
  Answer a = MakeHandler(Fault::kLineBreaks).Handle(Signed(MakeReq()), kNow);
  std::string text = SignData(a);
  // Each line must end in CRLF and hold at most 64 characters, with every line but the last
  // holding exactly 64. The text must then still decode.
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

TEST(SignHandlerTest, BadBase64FaultBreaksAtByteTen) {
  Answer a = MakeHandler(Fault::kBadBase64).Handle(Signed(MakeReq()), kNow);
  // The handler inserts '!' after the tenth character, so the decoder reports byte 10.
  StatusOr<Bytes> file = Base64Decode(SignData(a));
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.status().message(), "illegal base64 data at input byte 10");
}

TEST(SignHandlerTest, AnswerFaultsStillRequireAuthentication) {
  // A wrong secret is refused with 401 before the already-signed fault can shape the answer.
  Answer a = MakeHandler(Fault::kAlreadySigned)
                 .Handle(Signed(MakeReq(), kNow, kAppId, "guess"), kNow);
  EXPECT_EQ(a.status, 401);
}

class LoadSignerTest : public ::testing::Test {
 protected:
  ::tolvex::testkit::TempDir tmp_;
  // Declared after tmp_, so it is initialised from a TempDir that already exists.
  const std::string dir_ = tmp_.path();
};

TEST_F(LoadSignerTest, LoadsKeyAndChainAndChecksTheyBelongTogether) {
  // The loader is exercised with SM2 keys, while the handler tests use RSA.
  StatusOr<testkit::Issued> root = testkit::MakeRoot(KeyType::kSm2, "R");
  ASSERT_TRUE(root.ok());
  StatusOr<testkit::Issued> leaf = testkit::MakeLeaf(KeyType::kSm2, "L", *root);
  ASSERT_TRUE(leaf.ok());
  StatusOr<std::string> key = testkit::PrivateKeyPem(leaf->key.get());
  // The root's key is a real private key, but it does not belong to the leaf, which is the first
  // certificate in the chain file.
  StatusOr<std::string> other = testkit::PrivateKeyPem(root->key.get());
  ASSERT_TRUE(key.ok() && other.ok());
  ASSERT_TRUE(testkit::WriteTextFile(dir_ + "/k", *key).ok());
  ASSERT_TRUE(testkit::WriteTextFile(dir_ + "/o", *other).ok());
  // The leading junk line must not stop loading. The chain must come out leaf first, then root.
  ASSERT_TRUE(
      testkit::WriteTextFile(dir_ + "/c", "junk\n" + leaf->pem + root->pem)
          .ok());
  // A file with no PEM block serves both as a key file without a key and as a chain file without a
  // certificate.
  ASSERT_TRUE(testkit::WriteTextFile(dir_ + "/none", "nothing here\n").ok());

  StatusOr<Signer> s = LoadSigner({"7", dir_ + "/k", dir_ + "/c"});
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_EQ(s->cert_number, "7");
  ASSERT_EQ(s->chain.size(), 2u);
  EXPECT_EQ(s->chain[0], leaf->der);
  EXPECT_EQ(s->chain[1], root->der);

  struct Case {
    SignerEntry entry;
    std::string message;
  } cases[] = {
      {{"7", dir_ + "/o", dir_ + "/c"},
       dir_ + "/o: key does not match " + dir_ + "/c"},
      {{"7", dir_ + "/none", dir_ + "/c"}, dir_ + "/none: no private key"},
      {{"7", dir_ + "/k", dir_ + "/none"}, dir_ + "/none: no certificate"},
      {{"7", dir_ + "/missing", dir_ + "/c"},
       "open " + dir_ + "/missing: no such file or directory"},
  };
  // Each failure names the offending path: the key file for a mismatch or a missing key, the chain
  // file when no certificate is found, and the read error's own text for a missing file.
  for (const Case& c : cases) {
    StatusOr<Signer> bad = LoadSigner(c.entry);
    ASSERT_FALSE(bad.ok()) << c.message;
    EXPECT_EQ(bad.status().message(), c.message);
  }
}

}  // namespace
}  // namespace tolvex::signservice

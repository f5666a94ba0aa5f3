/*
 * Tests CheckToken against tokens made by the openssl command-line TSA and by this library's own
 * TsaIssuer. OpensslTokenTest builds one shared set of roots, TSA certificate, requests and
 * replies in SetUpTestSuite; each test then takes the passing baseline from Check() and alters one
 * field or one input. GenTimeChainTest issues a fresh token per test, with a genTime in the past.
 * It shows that the chain is judged at that time, not at the time of the check.
 */
#include "tsp/token.h"

#include <gtest/gtest.h>
#include <openssl/pkcs7.h>

#include <ctime>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "testkit/test_pki.h"
#include "testkit/testing.h"
#include "tsp/der_parse.h"
#include "tsp/issuer.h"
#include "tsp/messages.h"
#include "tsp/request.h"
#include "tsp/testing.h"
#include "tsp/ts_ptr.h"

namespace tolvex::tsp {
namespace {

using testing::Must;
using testing::Openssl;
using testing::Usage;
using testkit::Issued;

// Serial of the TSA certificate, not of tokens. look_alike reuses it so that only its validity
// differs from s.tsa.
constexpr int64_t kTsaSerial = 7001;

// Tokens made by "openssl ts -reply" for requests of ours and of openssl's,
// and the certificates they chain to, made once for all tests.
class OpensslTokenTest : public ::testing::Test {
 protected:
  // The order of the replies matters: openssl numbers its tokens from its serial file, so the
  // response gets 0x2b and the token made after it gets 0x2c, as ReadsWhatTheTokenStates expects.
  static void SetUpTestSuite() {
    s_ = new Shared;
    Shared& s = *s_;
    s.root = testing::Root("Tolvex Test TSA Root", 5);
    s.other_root = testing::Root("Tolvex Other Root", 6);
    s.tsa = testing::Tsa(Usage::kCritical, kTsaSerial, s.root);
    s.data = ToBytes("the stamped bytes");
    s.imprint = StampImprint(s.data);
    // Our request carries a nonce and asks for the certificate; its nonce is kept so Check() can
    // demand it.
    Request request = Must(MakeRequest(s.imprint));
    s.nonce = request.nonce;

    const testkit::TempDir& dir = s.dir;
    testing::WriteOpensslTsa(dir, s.tsa);
    testkit::WriteBytes(dir / "req.der", request.der);
    testkit::WriteBytes(dir / "data.bin", s.data);
    // The same request answered twice: once as a full TimeStampResp, once as the bare token
    // (-token_out).
    s.response = Reply(dir, "req.der", "");
    s.token = Reply(dir, "req.der", "-token_out");
    // openssl's own request without certReq and without a nonce: the
    // token carries no certificate.
    RunOk(dir, "ts -query -data data.bin -sha256 -no_nonce -out bare.der");
    s.bare_token = Reply(dir, "bare.der", "-token_out");
    // A SHA-1 query, which the cases below expect to come back as a refusal (msg::kRefused).
    RunOk(dir, "ts -query -data data.bin -sha1 -cert -out sha1.der");
    s.rejection = Reply(dir, "sha1.der", "");
  }
  static void TearDownTestSuite() {
    delete s_;
    s_ = nullptr;
  }

  static void RunOk(const testkit::TempDir& dir, const std::string& args) {
    testing::CommandResult r = Openssl(dir, args);
    ASSERT_EQ(r.exit_status, 0) << args << "\n" << r.output;
  }
  // Every reply goes to the same reply.der and is read back at once, so calls must not overlap. A
  // read failure records a test failure and yields empty Bytes.
  static Bytes Reply(const testkit::TempDir& dir, const std::string& query,
                     const std::string& extra) {
    RunOk(dir, "ts -reply -config tsa.cnf -queryfile " + query + " " + extra +
                   " -out reply.der");
    StatusOr<Bytes> der = ReadWholeFile(dir / "reply.der");
    EXPECT_TRUE(der.ok());
    return der.ok() ? *der : Bytes();
  }

  // The baseline that both s_->response and s_->token pass: our imprint, our nonce, s.root as the
  // one trusted root, chain left true, no extra certificates.
  TokenCheck Check() const {
    TokenCheck check;
    check.imprint = s_->imprint;
    check.nonce = s_->nonce;
    check.trusted_roots = {s_->root.der};
    return check;
  }

  struct Shared {
    testkit::TempDir dir;
    Issued root, other_root, tsa;
    Bytes data, imprint, nonce;
    Bytes response, token, bare_token, rejection;
  };
  // Allocated in SetUpTestSuite and freed in TearDownTestSuite; null outside the suite.
  static Shared* s_;
};

OpensslTokenTest::Shared* OpensslTokenTest::s_ = nullptr;

TEST_F(OpensslTokenTest, ReadsWhatTheTokenStates) {
  // Response and bare token must give the same facts. gen_time is compared to now within 120
  // seconds, since the token was made during setup.
  for (const Bytes* input : {&s_->response, &s_->token}) {
    int64_t now = std::time(nullptr);
    StatusOr<TokenInfo> info = CheckToken(*input, Check());
    ASSERT_TRUE(info.ok()) << info.status().message();
    EXPECT_NEAR(static_cast<double>(info->gen_time_seconds),
                static_cast<double>(now), 120);
    EXPECT_EQ(info->accuracy, std::chrono::milliseconds(1500));
    EXPECT_EQ(info->tsa_subject, "CN=Tolvex Test TSA");
    EXPECT_EQ(info->tsa_name, "CN=Tolvex Test TSA");
    EXPECT_EQ(info->policy_oid, testing::kPolicy);
    EXPECT_EQ(info->signer_cert, s_->tsa.der);
    // Signer first, root last, as TokenInfo documents.
    EXPECT_EQ(info->chain, (std::vector<Bytes>{s_->tsa.der, s_->root.der}));
  }
  // openssl takes the serial file's number plus one for each token.
  EXPECT_EQ(CheckToken(s_->response, Check())->serial_hex, "2b");
  EXPECT_EQ(CheckToken(s_->token, Check())->serial_hex, "2c");
}

// What a signature carries is the token alone, the same octets whether it
// came bare or in a response.
TEST_F(OpensslTokenTest, GivesTheTokensOwnOctets) {
  // A bare token comes back byte for byte. The one taken from a response must parse as a PKCS7 of
  // its own and pass the check again with the same serial.
  EXPECT_EQ(CheckToken(s_->token, Check())->token, s_->token);
  Bytes from_response = CheckToken(s_->response, Check())->token;
  EXPECT_NE(ParseWhole<PKCS7>(from_response, d2i_PKCS7), nullptr);
  StatusOr<TokenInfo> again = CheckToken(from_response, Check());
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ(again->serial_hex, "2b");
  EXPECT_EQ(again->token, from_response);
}

// openssl's -no_nonce -sha256 query gives a token with no nonce and no certificate. The nonce
// expectation is dropped and the signer is supplied through extra_certs.
TEST_F(OpensslTokenTest, ATokenWithoutCertificatesTakesTheCallersSigner) {
  TokenCheck check = Check();
  check.nonce.reset();
  check.extra_certs = {s_->tsa.der};
  StatusOr<TokenInfo> info = CheckToken(s_->bare_token, check);
  ASSERT_TRUE(info.ok()) << info.status().message();
  EXPECT_EQ(info->signer_cert, s_->tsa.der);
}

TEST_F(OpensslTokenTest, WithoutAChainTheCarriedSignerIsTakenAsItIs) {
  TokenCheck check = Check();
  check.chain = false;
  check.trusted_roots.clear();
  StatusOr<TokenInfo> info = CheckToken(s_->token, check);
  ASSERT_TRUE(info.ok()) << info.status().message();
  // With chain false, the chain holds only the signer, and no root is needed.
  EXPECT_EQ(info->chain, std::vector<Bytes>{s_->tsa.der});
  // The imprint and the signature are still checked.
  check.imprint = StampImprint(ToBytes("other"));
  EXPECT_EQ(CheckToken(s_->token, check).status().message(),
            msg::kImprintMismatch);
  // Flipping the last octet of the certificate-free token must surface as msg::kSignature even
  // without a chain.
  Bytes bad_signature = s_->bare_token;
  bad_signature.back() ^= 0x01;
  check = Check();
  check.chain = false;
  check.nonce.reset();
  check.extra_certs = {s_->tsa.der};
  EXPECT_EQ(CheckToken(bad_signature, check).status().message(),
            msg::kSignature);
}

struct Case {
  std::string reason;
  Bytes input;
  TokenCheck check;
  std::string_view message;
};

TEST_F(OpensslTokenTest, RefusesEachFault) {
  const Issued no_usage = testing::Tsa(Usage::kNone, kTsaSerial, s_->root);
  const Issued usage_not_critical =
      testing::Tsa(Usage::kNotCritical, kTsaSerial, s_->root);
  // Same issuer, serial, key and usage, other validity: another
  // certificate that the token's ESSCertIDv2 does not name.
  const Issued look_alike =
      testing::Tsa(Usage::kCritical, kTsaSerial, s_->root, -7200);

  // Copies the baseline and applies one change, so each case differs from a passing check in one
  // field only.
  auto with = [&](auto change) {
    TokenCheck check = Check();
    change(check);
    return check;
  };
  // Check for bare_token: no nonce, and the given certificate offered as its signer.
  auto bare = [&](const Bytes& signer) {
    return with([&](TokenCheck& c) {
      c.nonce.reset();
      c.extra_certs = {signer};
    });
  };
  // Half the token's length, e.g. 3000 octets kept of 6000; the cast to long is for iterator
  // arithmetic.
  Bytes truncated(s_->token.begin(),
                  s_->token.begin() + static_cast<long>(s_->token.size() / 2));
  // One extra zero octet must be refused, so CheckToken has to consume its whole input.
  Bytes trailing = s_->token;
  trailing.push_back(0);
  Bytes bad_signature = s_->bare_token;
  bad_signature.back() ^= 0x01;
  Bytes other_nonce = s_->nonce;
  other_nonce.back() ^= 0x01;

  // Each case expects one exact message. "a nonce expected, none in the token" keeps Check()'s
  // nonce while checking bare_token. "beyond the size bound" is kMaxTokenSize + 1 octets of 0x30,
  // and it must give kTooLarge rather than kMalformed.
  const std::vector<Case> cases = {
      {"imprint of other bytes", s_->token,
       with([](TokenCheck& c) { c.imprint = StampImprint(ToBytes("other")); }),
       msg::kImprintMismatch},
      {"an empty imprint expected", s_->token,
       with([](TokenCheck& c) { c.imprint.clear(); }), msg::kImprintMismatch},
      {"another request's nonce", s_->token,
       with([&](TokenCheck& c) { c.nonce = other_nonce; }),
       msg::kNonceMismatch},
      {"a nonce expected, none in the token", s_->bare_token,
       with([&](TokenCheck& c) { c.extra_certs = {s_->tsa.der}; }),
       msg::kNonceMismatch},
      {"signer under a root not trusted", s_->token,
       with([&](TokenCheck& c) { c.trusted_roots = {s_->other_root.der}; }),
       msg::kUntrusted},
      {"no trusted root at all", s_->token,
       with([](TokenCheck& c) { c.trusted_roots.clear(); }), msg::kUntrusted},
      {"token without its signer certificate", s_->bare_token,
       bare(s_->other_root.der), msg::kNoSigner},
      {"signer certificate without the time-stamping usage", s_->bare_token,
       bare(no_usage.der), msg::kNotTimeStamping},
      {"time-stamping usage not critical", s_->bare_token,
       bare(usage_not_critical.der), msg::kUsageNotCritical},
      {"signer certificate other than the one the token binds", s_->bare_token,
       bare(look_alike.der), msg::kSignature},
      {"signature value altered", bad_signature, bare(s_->tsa.der),
       msg::kSignature},
      {"a response that refuses the request", s_->rejection, Check(),
       msg::kRefused},
      {"empty input", Bytes(), Check(), msg::kMalformed},
      {"text, not DER", ToBytes("garbage, not a token"), Check(),
       msg::kMalformed},
      {"first half of a token", truncated, Check(), msg::kMalformed},
      {"a token and one more octet", trailing, Check(), msg::kMalformed},
      {"a certificate, not a token", s_->tsa.der, Check(), msg::kMalformed},
      {"beyond the size bound", Bytes(kMaxTokenSize + 1, 0x30), Check(),
       msg::kTooLarge},
  };
  // ASSERT_FALSE ends the loop at the first case that is wrongly accepted; the reason names it.
  for (const Case& c : cases) {
    StatusOr<TokenInfo> info = CheckToken(c.input, c.check);
    ASSERT_FALSE(info.ok()) << c.reason;
    EXPECT_EQ(info.status().message(), c.message) << c.reason;
  }
}

// Sizes 0 through length − 1: the empty input and every cut-off response, never the whole one.
TEST_F(OpensslTokenTest, EveryPrefixOfATokenIsRefusedSafely) {
  for (size_t size = 0; size < s_->response.size(); ++size) {
    ByteView prefix(s_->response.data(), size);
    EXPECT_FALSE(CheckToken(prefix, Check()).ok()) << size;
  }
}

// The chain is checked at the token's genTime, not now: tokens of our own
// authority with a genTime set in the past.
class GenTimeChainTest : public ::testing::Test {
 protected:
  // A token stated at now + at (seconds) by an authority whose root and
  // certificate are valid from now + not_before to now + not_after.
  StatusOr<TokenInfo> Stamp(int64_t at, int64_t not_before, int64_t not_after) {
    // now is read once, so the issuer's clock and the expected gen_time_seconds agree exactly.
    int64_t now = std::time(nullptr);
    Issued root = testing::Root("Tolvex Past Root", 5, not_before, not_after);
    Issued tsa =
        testing::Tsa(Usage::kCritical, 7002, root, not_before, not_after);
    IssuerConfig config;
    config.key = std::move(tsa.key);
    config.cert = tsa.der;
    config.policy_oid = testing::kPolicy;
    config.allow_unsynchronised = true;
    // The issuer's clock is fixed at now + at with a 250 ms fraction, captured by copy.
    config.now = [=] {
      return GenTime{now + at, std::chrono::milliseconds(250)};
    };
    std::unique_ptr<TsaIssuer> issuer =
        Must(TsaIssuer::Create(std::move(config)));
    Bytes imprint = StampImprint(ToBytes("stamped in the past"));
    Request request = Must(MakeRequest(imprint));
    TokenCheck check;
    check.imprint = imprint;
    check.nonce = request.nonce;
    check.trusted_roots = {root.der};
    StatusOr<TokenInfo> info =
        CheckToken(Must(issuer->Respond(request.der)), check);
    // The stated time is compared only when the token was accepted; refusals are judged by the
    // callers.
    if (info.ok()) {
      EXPECT_EQ(info->gen_time_seconds, now + at);
      EXPECT_EQ(info->gen_time_fraction, std::chrono::milliseconds(250));
    }
    return info;
  }
};

// Token at −7 days, certificates valid from −10 to −5 days: expired now, valid at genTime, so
// accepted.
TEST_F(GenTimeChainTest, ExpiredNowButValidAtGenTimeIsAccepted) {
  StatusOr<TokenInfo> info =
      Stamp(-7 * testing::kDay, -10 * testing::kDay, -5 * testing::kDay);
  EXPECT_TRUE(info.ok()) << info.status().message();
}

// −3 days lies after the −5 day expiry, so the chain fails at genTime.
TEST_F(GenTimeChainTest, ExpiredAtGenTimeIsRefused) {
  StatusOr<TokenInfo> info =
      Stamp(-3 * testing::kDay, -10 * testing::kDay, -5 * testing::kDay);
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.status().message(), msg::kNotValidAtTime);
}

// −7 days lies before the −1 day start, though the certificates are valid now.
TEST_F(GenTimeChainTest, ValidNowButNotYetAtGenTimeIsRefused) {
  StatusOr<TokenInfo> info =
      Stamp(-7 * testing::kDay, -1 * testing::kDay, 365 * testing::kDay);
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.status().message(), msg::kNotValidAtTime);
}

}  // namespace
}  // namespace tolvex::tsp

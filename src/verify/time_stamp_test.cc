/*
 * Tests CheckSignatureTime with RSA signers whose validity is set relative to the current time.
 * Tokens come from a test authority under a trusted root or from one under a root outside the
 * trust store, which holds only the first authority's root. A table covers missing, foreign,
 * altered and garbled tokens, and validity windows before, after and straddling the token's time.
 * Further tests check the reported time, accuracy and authority, the require flag, a token from
 * the openssl ts command, and TsaDirBeside. Each Verdict starts as good with kGoodMessage.
 */
#include "verify/time_stamp.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "cert/cert.h"
#include "cert/trust_store.h"
#include "testkit/test_pki.h"
#include "testkit/testing.h"
#include "tsp/request.h"
#include "tsp/testing.h"

namespace tolvex::verify {
namespace {

using tsp::testing::kDay;
using tsp::testing::Must;

constexpr char kGoodMessage[] = "good signature by \"CN=Stamped Signer\"";

cert::CertPtr Cert(const testkit::Issued& issued) {
  return Must(cert::parseCertificate(issued.der));
}

// Signers with validity from now + from to now + to, under one root; an
// authority valid for the last 60 days under a root of its own, and
// another authority under a root nobody trusts.
class SignatureTimeTest : public ::testing::Test {
 protected:
  // The shared certificates are built once for the suite and freed in TearDownTestSuite.
  static void SetUpTestSuite() {
    s_ = new Shared;
    // Valid long before every token's time, as is the authority.
    s_->root = tsp::testing::Root("Stamp Root", 8, -60 * kDay);
    s_->tsa_root = tsp::testing::Root("Stamp TSA Root", 5, -60 * kDay);
    s_->tsa = tsp::testing::Tsa(tsp::testing::Usage::kCritical, 31,
                                s_->tsa_root, -60 * kDay);
    s_->other_root = tsp::testing::Root("Other TSA Root", 6, -60 * kDay);
    s_->other_tsa = tsp::testing::Tsa(tsp::testing::Usage::kCritical, 32,
                                      s_->other_root, -60 * kDay);
    // Only tsa_root is trusted; other_root is left out, which the "not trusted" case relies on.
    s_->tsa_store =
        cert::TrustStoreOf({Must(cert::parseCertificate(s_->tsa_root.der))});
  }
  static void TearDownTestSuite() {
    delete s_;
    s_ = nullptr;
  }

  static testkit::Issued Signer(int64_t from, int64_t to) {
    testkit::CertSpec spec;
    spec.common_name = "Stamped Signer";
    spec.not_before_offset = from;
    spec.not_after_offset = to;
    return Must(testkit::IssueCert(
        spec, testkit::PooledKey(testkit::KeyType::kRsa2048, 2), &s_->root));
  }

  // The signer as the verification accepted it, its signature value
  // kSignatureValue, with token when not empty.
  static StampedSigner Stamped(const testkit::Issued& signer, Bytes token) {
    // certificates holds only the signer, so ChainOf goes from the signer straight to the root.
    StampedSigner s;
    s.signer = Cert(signer);
    s.root = Cert(s_->root);
    s.certificates = {s.signer};
    s.signature_value = SignatureValue();
    if (!token.empty()) {
      s.token_presence = StampedSigner::Token::kOne;
      s.token = std::move(token);
    }
    return s;
  }
  static Bytes SignatureValue() { return ToBytes("the signature value"); }

  // A token of tsa over stamped, stating the time at (seconds) with
  // accuracy.
  static Bytes Token(
      ByteView stamped, int64_t at,
      std::chrono::microseconds accuracy = std::chrono::seconds(1),
      const testkit::Issued* tsa = nullptr) {
    auto issuer =
        tsp::testing::Issuer(tsa != nullptr ? *tsa : s_->tsa, accuracy, &at);
    return Must(tsp::testing::StampWith(*issuer, stamped));
  }

  // Uses the current time as now, so signer_now follows the offsets given to Signer.
  static Verdict Check(const StampedSigner& s, bool require = false) {
    Verdict v;
    v.message = kGoodMessage;
    CheckSignatureTime(s, s_->tsa_store, require, std::time(nullptr), &v);
    return v;
  }

  struct Shared {
    testkit::Issued root, tsa_root, tsa, other_root, other_tsa;
    cert::TrustStore tsa_store;
  };
  static Shared* s_;
};

SignatureTimeTest::Shared* SignatureTimeTest::s_ = nullptr;

TEST_F(SignatureTimeTest, EachCaseGetsItsVerdict) {
  const int64_t now = std::time(nullptr);
  const testkit::Issued valid = Signer(-30 * kDay, 30 * kDay);
  const testkit::Issued expired = Signer(-30 * kDay, -10 * kDay);
  const testkit::Issued future = Signer(10 * kDay, 30 * kDay);
  const testkit::Issued recent = Signer(-2 * kDay, 30 * kDay);
  const Bytes sig = SignatureValue();
  // Read back from the certificate, so the boundary cases use the exact notAfter that ValidityOf
  // compares against.
  const int64_t expired_end = ValidityOf(*Cert(expired))->not_after;
  // Flipping one bit of the last byte leaves the DER readable, so the check fails on the
  // signature, as the expected detail says.
  Bytes altered = Token(sig, now);
  altered.back() ^= 0x01;

  struct Case {
    const char* reason;
    StampedSigner signer;
    Reason want;
    std::string detail;  // a text the detail holds
  };
  // Boundary trace: at = expired_end with accuracy 1 s gives latest = notAfter + 1 s, which is not
  // valid; at = expired_end − 1 gives latest = notAfter exactly, which passes. A token at now − 3
  // days with a signer valid from now − 2 days fails on earliest.
  const std::vector<Case> cases = {
      {"no token", Stamped(valid, {}), Reason::kOk, "no trusted time"},
      {"good token", Stamped(valid, Token(sig, now)), Reason::kOk, ""},
      {"token over another signature",
       Stamped(valid, Token(ToBytes("another signature"), now)),
       Reason::kTimestampInvalid, "message imprint does not match"},
      {"token from an authority not trusted",
       Stamped(valid, Token(sig, now, std::chrono::seconds(1), &s_->other_tsa)),
       Reason::kTimestampInvalid, "signer not trusted"},
      {"token whose signature was altered", Stamped(valid, altered),
       Reason::kTimestampInvalid, "signature does not verify"},
      {"garbled token", Stamped(valid, ToBytes("not a token")),
       Reason::kTimestampInvalid, "malformed"},
      {"expired before the token's time", Stamped(expired, Token(sig, now)),
       Reason::kNotValidAtTimestamp, "valid from"},
      {"expired after the token's time",
       Stamped(expired, Token(sig, now - 20 * kDay)), Reason::kOk,
       "expired on"},
      {"not yet valid at the token's time", Stamped(future, Token(sig, now)),
       Reason::kNotValidAtTimestamp, "valid from"},
      {"valid now, not yet at the token's time",
       Stamped(recent, Token(sig, now - 3 * kDay)),
       Reason::kNotValidAtTimestamp, "valid from"},
      {"accuracy straddling notAfter",
       Stamped(expired, Token(sig, expired_end, std::chrono::seconds(1))),
       Reason::kNotValidAtTimestamp, "± 1 s"},
      {"accuracy ending on notAfter",
       Stamped(expired, Token(sig, expired_end - 1, std::chrono::seconds(1))),
       Reason::kOk, "expired on"},
  };
  for (const Case& c : cases) {
    Verdict v = Check(c.signer);
    EXPECT_EQ(v.reason, c.want) << c.reason << ": " << v.message;
    EXPECT_NE(v.detail.find(c.detail), std::string::npos)
        << c.reason << ": " << v.detail;
    // A time is told only once the token was checked and the chain was
    // valid at it.
    EXPECT_EQ(v.time_stamp.empty(),
              c.want != Reason::kOk || c.signer.token.empty())
        << c.reason;
  }
}

TEST_F(SignatureTimeTest, AGoodTokenGivesTheTimeAndTheAuthority) {
  // The signer expired a day ago but the token is five days old, so the verdict stays good while
  // signer_now says "expired"; 1500 ms reads back as 1500000 us and prints as "± 1.5 s".
  const int64_t at = std::time(nullptr) - 5 * kDay;
  Verdict v = Check(
      Stamped(Signer(-30 * kDay, -1 * kDay),
              Token(SignatureValue(), at, std::chrono::milliseconds(1500))));
  ASSERT_EQ(v.reason, Reason::kOk) << v.message << v.detail;
  EXPECT_EQ(v.time_stamp, IsoTime(at));
  EXPECT_EQ(v.time_stamp_accuracy_us, 1500000);
  EXPECT_EQ(v.time_stamp_authority, "CN=Tolvex Test TSA");
  EXPECT_EQ(v.message, std::string(kGoodMessage) + ", time-stamped " +
                           IsoTime(at) + " ± 1.5 s by \"CN=Tolvex Test TSA\"");
  EXPECT_EQ(v.signer_now, "expired");
}

TEST_F(SignatureTimeTest, NoTokenIsBadOnlyWhenATokenIsRequired) {
  const StampedSigner s = Stamped(Signer(-30 * kDay, 30 * kDay), {});
  EXPECT_EQ(Check(s).reason, Reason::kOk);
  EXPECT_EQ(Check(s).message, kGoodMessage);
  EXPECT_EQ(Check(s, /*require=*/true).reason, Reason::kNoTimestamp);
  StampedSigner two = s;
  // Two tokens are reported as malformed without any parsing, so the detail is exactly the fixed
  // text.
  two.token_presence = StampedSigner::Token::kMalformed;
  EXPECT_EQ(Check(two).reason, Reason::kTimestampInvalid);
  EXPECT_EQ(Check(two).detail, "time-stamp token: not exactly one");
}

TEST_F(SignatureTimeTest, ATokenOfOpensslsAuthorityIsAccepted) {
  testkit::TempDir dir;
  tsp::testing::WriteOpensslTsa(dir, s_->tsa);
  // The request carries the same imprint of the signature value that CheckSignatureTime computes,
  // so the token openssl returns stamps the signer's signature.
  tsp::Request request =
      Must(tsp::MakeRequest(tsp::StampImprint(SignatureValue())));
  testkit::WriteBytes(dir / "req.der", request.der);
  tsp::testing::CommandResult r = tsp::testing::Openssl(
      dir,
      "ts -reply -config tsa.cnf -queryfile req.der -token_out -out tok.der");
  ASSERT_EQ(r.exit_status, 0) << r.output;
  Verdict v = Check(Stamped(Signer(-30 * kDay, 30 * kDay),
                            Must(ReadWholeFile(dir / "tok.der"))));
  EXPECT_EQ(v.reason, Reason::kOk) << v.message << v.detail;
  EXPECT_EQ(v.time_stamp_accuracy_us, 1500000);
}

// The time-stamp directory replaces the trusted directory's last component with "tsa/", whether or
// not the path ends in a slash.
TEST(TsaDirTest, TheTimeStampRootsLieBesideTheTrustedDirectory) {
  EXPECT_EQ(TsaDirBeside("/usr/share/ca-certificates/tolvex/certs/"),
            "/usr/share/ca-certificates/tolvex/tsa/");
  EXPECT_EQ(TsaDirBeside("/build/trust"), "/build/tsa/");
}

}  // namespace
}  // namespace tolvex::verify

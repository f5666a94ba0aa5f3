/*
 * Tests TsaIssuer against the openssl command line and the token checker, mostly twice: once with
 * the key given to OpenSSL and once with the key behind a signing function. The fixture makes a
 * root and a time-stamping certificate, writes the root and the stamped data into a temporary
 * directory, and builds a configuration whose clock always counts as synchronised. Responses are
 * parsed back with ParseWhole and OpenSSL's TS accessors to read the status, failure bits, signed
 * attributes and carried certificates. Separate tests cover the signing-function path with an RSA
 * key and with a key that fails after Create.
 */
#include "tsp/issuer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ts.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "testkit/test_pki.h"
#include "testkit/testing.h"
#include "tsp/der_parse.h"
#include "tsp/messages.h"
#include "tsp/request.h"
#include "tsp/testing.h"
#include "tsp/token.h"
#include "tsp/ts_ptr.h"

namespace tolvex::tsp {
namespace {

using testing::Must;
using testing::Openssl;
using testing::Usage;
using testkit::Issued;

// The signature value of a key held outside OpenSSL's responder, as a
// token would give it: SHA-256 with key.
TokenSignFunction SignWith(UniquePtr<EVP_PKEY> key) {
  // The key goes into a shared_ptr freed by EVP_PKEY_free, so every copy of the returned function
  // shares it and it lives as long as the last copy.
  std::shared_ptr<EVP_PKEY> shared(key.release(), EVP_PKEY_free);
  return [shared](ByteView octets) -> StatusOr<Bytes> {
    UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    size_t size = 0;
    // The first EVP_DigestSign call, with no output buffer, only reports the largest signature
    // size.
    if (!ctx ||
        EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr,
                           shared.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &size, octets.data(),
                       octets.size()) != 1) {
      return Error("test key: cannot sign");
    }
    Bytes signature(size);
    if (EVP_DigestSign(ctx.get(), signature.data(), &size, octets.data(),
                       octets.size()) != 1) {
      return Error("test key: cannot sign");
    }
    // The actual signature can be shorter than the reported size, as a DER ECDSA signature often
    // is, so the buffer is trimmed.
    signature.resize(size);
    return signature;
  };
}

// Each test runs with the key given to OpenSSL and with the key behind a
// signing function (as a PKCS #11 key is).
class IssuerTest : public ::testing::TestWithParam<bool> {
 protected:
  static bool ThroughSignFunction() { return GetParam(); }
  // Makes key the one config signs with, the way this run gives keys.
  static void UseKey(IssuerConfig& config, UniquePtr<EVP_PKEY> key) {
    // Both are cleared first so that exactly one way of signing stays set, whatever config held
    // before.
    config.key.reset();
    config.sign = nullptr;
    if (ThroughSignFunction()) {
      config.sign = SignWith(std::move(key));
    } else {
      config.key = std::move(key);
    }
  }

  // The PEM root and the data file are what the openssl ts commands read from the temporary
  // directory.
  void SetUp() override {
    root_ = testing::Root("Tolvex Test TSA Root", 5);
    tsa_ = testing::Tsa(Usage::kCritical, 7101, root_);
    testkit::WriteText(dir_ / "root.pem", root_.pem);
    testkit::WriteBytes(dir_ / "data.bin", data_);
  }

  IssuerConfig Config() const {
    IssuerConfig config;
    UseKey(config, testing::TsaKey());
    config.cert = tsa_.der;
    config.policy_oid = testing::kPolicy;
    // Create stores 250 ms as 0 seconds, 250 milliseconds and 0 microseconds, and tokens must
    // state it back.
    config.accuracy = std::chrono::milliseconds(250);
    // A fixed true keeps these tests independent of whether the machine's clock is synchronised.
    config.clock_synchronised = [] { return true; };
    return config;
  }
  std::unique_ptr<TsaIssuer> Issuer() const {
    return Must(TsaIssuer::Create(Config()));
  }

  // The status and whether failure bit `bit` is set, of a response.
  static std::pair<long, bool> StatusOf(const Bytes& response, int bit) {
    // A response that does not parse whole gives status -1 and no bit, which no expected pair
    // matches.
    UniquePtr<TS_RESP> resp = ParseWhole<TS_RESP>(response, d2i_TS_RESP);
    if (!resp) return {-1, false};
    TS_STATUS_INFO* info = TS_RESP_get_status_info(resp.get());
    const ASN1_BIT_STRING* failure = TS_STATUS_INFO_get0_failure_info(info);
    return {ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(info)),
            failure != nullptr && ASN1_BIT_STRING_get_bit(failure, bit) == 1};
  }

  testkit::TempDir dir_;
  Issued root_, tsa_;
  Bytes data_ = ToBytes("bytes stamped by our own authority");
};

TEST_P(IssuerTest, OpensslVerifiesTheResponseAgainstRequestDataAndDigest) {
  Request request = Must(MakeRequest(StampImprint(data_)));
  testkit::WriteBytes(dir_ / "req.der", request.der);
  testkit::WriteBytes(dir_ / "resp.der", Must(Issuer()->Respond(request.der)));

  // The same token must verify against the request, against the data itself and against the bare
  // SHA-256 digest in hex.
  for (const std::string& against :
       {std::string("-queryfile req.der"), std::string("-data data.bin"),
        "-digest " + HexLower(StampImprint(data_))}) {
    testing::CommandResult r =
        Openssl(dir_, "ts -verify -in resp.der -CAfile root.pem " + against);
    EXPECT_EQ(r.exit_status, 0) << against << "\n" << r.output;
    EXPECT_NE(r.output.find("Verification: OK"), std::string::npos) << r.output;
  }
}

TEST_P(IssuerTest, OpensslRefusesTheResponseForAnotherNonceOrOtherData) {
  Request request = Must(MakeRequest(StampImprint(data_)));
  // A second request with the same imprint, so a refusal against it cannot come from the digest.
  Request other = Must(MakeRequest(StampImprint(data_)));
  testkit::WriteBytes(dir_ / "other.der", other.der);
  testkit::WriteBytes(dir_ / "resp.der", Must(Issuer()->Respond(request.der)));
  testkit::WriteText(dir_ / "other.bin", "other bytes");

  for (const char* against : {"-queryfile other.der", "-data other.bin"}) {
    testing::CommandResult r =
        Openssl(dir_, std::string("ts -verify -in resp.der -CAfile root.pem ") +
                          against);
    EXPECT_NE(r.exit_status, 0) << against << "\n" << r.output;
  }
}

TEST_P(IssuerTest, TokensStateWhatTheAuthorityIsConfiguredWith) {
  std::unique_ptr<TsaIssuer> issuer = Issuer();
  Bytes imprint = StampImprint(data_);
  std::vector<std::string> serials;
  // Two rounds, so that two serial numbers can be compared; each token is checked against its own
  // request's nonce and the root.
  for (int i = 0; i < 2; ++i) {
    Request request = Must(MakeRequest(imprint));
    TokenCheck check;
    check.imprint = imprint;
    check.nonce = request.nonce;
    check.trusted_roots = {root_.der};
    StatusOr<TokenInfo> info =
        CheckToken(Must(issuer->Respond(request.der)), check);
    ASSERT_TRUE(info.ok()) << info.status().message();
    EXPECT_EQ(info->accuracy, std::chrono::milliseconds(250));
    EXPECT_EQ(info->policy_oid, testing::kPolicy);
    EXPECT_EQ(info->tsa_name, "CN=Tolvex Test TSA");
    EXPECT_EQ(info->signer_cert, tsa_.der);
    // 0x01 and 128 random bits: always 17 octets.
    EXPECT_EQ(info->serial_hex.size(), 34u) << info->serial_hex;
    EXPECT_EQ(info->serial_hex.substr(0, 2), "01") << info->serial_hex;
    serials.push_back(info->serial_hex);
  }
  EXPECT_NE(serials[0], serials[1]);
}

// The token of a response, or null.
UniquePtr<PKCS7> TokenOf(const Bytes& response) {
  UniquePtr<TS_RESP> resp = ParseWhole<TS_RESP>(response, d2i_TS_RESP);
  PKCS7* token = resp ? TS_RESP_get_token(resp.get()) : nullptr;
  // The token belongs to resp, which is freed on return, so a copy is handed out.
  return UniquePtr<PKCS7>(token ? PKCS7_dup(token) : nullptr);
}

TEST_P(IssuerTest, BindsTheSignerByEssCertIdV2AndCarriesItOnlyWhenAsked) {
  // A request made by openssl without -cert does not ask for certificates; the counts below show
  // that MakeRequest's request does.
  ASSERT_EQ(Openssl(dir_, "ts -query -data data.bin -sha256 -out bare.der")
                .exit_status,
            0);
  Request request = Must(MakeRequest(StampImprint(data_)));
  std::unique_ptr<TsaIssuer> issuer = Issuer();
  // Both requests go through one issuer, so the two tokens differ only in whether certificates
  // were asked for.
  UniquePtr<PKCS7> asked = TokenOf(Must(issuer->Respond(request.der)));
  UniquePtr<PKCS7> bare =
      TokenOf(Must(issuer->Respond(Must(ReadWholeFile(dir_ / "bare.der")))));
  ASSERT_TRUE(asked && bare);

  PKCS7_SIGNER_INFO* signer =
      sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(asked.get()), 0);
  // The signer must be bound by the v2 signing-certificate attribute, and the v1 attribute must be
  // absent.
  EXPECT_NE(
      PKCS7_get_signed_attribute(signer, NID_id_smime_aa_signingCertificateV2),
      nullptr);
  EXPECT_EQ(
      PKCS7_get_signed_attribute(signer, NID_id_smime_aa_signingCertificate),
      nullptr);
  // Exactly one certificate, the signer's, because the fixture's configuration has no chain.
  EXPECT_EQ(sk_X509_num(asked->d.sign->cert), 1);
  // No set of certificates (-1) or an empty one.
  EXPECT_LE(sk_X509_num(bare->d.sign->cert), 0);
}

TEST_P(IssuerTest, RejectsBadRequestsWithTheirFailureInfo) {
  std::unique_ptr<TsaIssuer> issuer = Issuer();
  ASSERT_EQ(
      Openssl(dir_, "ts -query -data data.bin -sha1 -out sha1.der").exit_status,
      0);
  struct Case {
    std::string reason;
    Bytes request;
    int failure_bit;
  };
  // The oversized request is never parsed: Respond answers it as an empty input, which also gives
  // badDataFormat.
  const std::vector<Case> cases = {
      {"a SHA-1 imprint", Must(ReadWholeFile(dir_ / "sha1.der")),
       TS_INFO_BAD_ALG},
      {"no DER at all", ToBytes("not a request"), TS_INFO_BAD_DATA_FORMAT},
      {"an empty request", Bytes(), TS_INFO_BAD_DATA_FORMAT},
      {"beyond the size bound", Bytes(kMaxTokenSize + 1, 0x30),
       TS_INFO_BAD_DATA_FORMAT},
  };
  for (const Case& c : cases) {
    StatusOr<Bytes> response = issuer->Respond(c.request);
    // Refusals are responses, not errors: Respond succeeds and the rejection sits in the status.
    ASSERT_TRUE(response.ok())
        << c.reason << ": " << response.status().message();
    EXPECT_EQ(StatusOf(*response, c.failure_bit),
              std::make_pair(long{TS_STATUS_REJECTION}, true))
        << c.reason;
    TokenCheck check;
    check.imprint = StampImprint(data_);
    // CheckToken must turn any rejected response into its refusal message.
    EXPECT_EQ(CheckToken(*response, check).status().message(), msg::kRefused)
        << c.reason;
  }
}

TEST_P(IssuerTest, RefusesWhileTheClockIsUnsynchronisedUnlessAllowed) {
  Request request = Must(MakeRequest(StampImprint(data_)));
  IssuerConfig config = Config();
  config.clock_synchronised = [] { return false; };
  std::unique_ptr<TsaIssuer> strict =
      Must(TsaIssuer::Create(std::move(config)));
  StatusOr<Bytes> refused = strict->Respond(request.der);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message(), kClockUnsynchronisedMessage);

  // config was moved into Create, so it is rebuilt before the second issuer is made.
  config = Config();
  config.clock_synchronised = [] { return false; };
  config.allow_unsynchronised = true;
  std::unique_ptr<TsaIssuer> lenient =
      Must(TsaIssuer::Create(std::move(config)));
  StatusOr<Bytes> answered = lenient->Respond(request.der);
  ASSERT_TRUE(answered.ok()) << answered.status().message();
  // Only the status is compared; bit 0 is passed just to call StatusOf.
  EXPECT_EQ(StatusOf(*answered, 0).first, TS_STATUS_GRANTED);
}

TEST_P(IssuerTest, TheTimeNotAvailableRefusalIsARejectionOpensslReads) {
  testkit::WriteBytes(dir_ / "rejected.der", TimeNotAvailableResponse());
  // timeNotAvailable is bit 14 of PKIFailureInfo, the bit TimeNotAvailableResponse sets.
  constexpr int kTimeNotAvailable = 14;
  EXPECT_EQ(StatusOf(TimeNotAvailableResponse(), kTimeNotAvailable),
            std::make_pair(long{TS_STATUS_REJECTION}, true));
  // -reply -text makes openssl parse the DER and print the failure info in words.
  testing::CommandResult r = Openssl(dir_, "ts -reply -in rejected.der -text");
  EXPECT_EQ(r.exit_status, 0) << r.output;
  EXPECT_NE(
      r.output.find("Failure info: the TSA's time source is not available"),
      std::string::npos)
      << r.output;
}

TEST_P(IssuerTest, RefusesAnUnusableConfiguration) {
  const Issued no_usage = testing::Tsa(Usage::kNone, 7102, root_);
  const Issued not_critical = testing::Tsa(Usage::kNotCritical, 7103, root_);
  struct Case {
    std::string reason;
    std::function<void(IssuerConfig&)> change;
  };
  // Each change breaks one check in Create: neither key nor sign, a key that
  // X509_check_private_key or the probe signature rejects, and a certificate ParseWhole refuses.
  // The rest are usages X509_check_purpose refuses, a chain entry that does not parse, a name that
  // OBJ_txt2obj (numeric form only) rejects, and zero accuracy.
  const std::vector<Case> cases = {
      {"no key",
       [](IssuerConfig& c) {
         c.key.reset();
         c.sign = nullptr;
       }},
      {"the key of another certificate",
       [](IssuerConfig& c) {
         UseKey(c, testkit::PooledKey(testkit::KeyType::kP256, 5));
       }},
      {"a malformed certificate",
       [](IssuerConfig& c) { c.cert.resize(c.cert.size() / 2); }},
      {"a certificate without the time-stamping usage",
       [&](IssuerConfig& c) { c.cert = no_usage.der; }},
      {"the time-stamping usage not critical",
       [&](IssuerConfig& c) { c.cert = not_critical.der; }},
      {"a malformed chain certificate",
       [](IssuerConfig& c) { c.chain = {ToBytes("junk")}; }},
      {"a policy that is no object identifier",
       [](IssuerConfig& c) { c.policy_oid = "policy"; }},
      {"no accuracy", [](IssuerConfig& c) { c.accuracy = {}; }},
  };
  for (const Case& c : cases) {
    IssuerConfig config = Config();
    c.change(config);
    // Every case starts from the fixture's working configuration, so each failure stems from its
    // one change.
    EXPECT_FALSE(TsaIssuer::Create(std::move(config)).ok()) << c.reason;
  }
}

// An RSA authority whose key only a signing function reaches, as a PKCS #11
// token's is: OpenSSL verifies its tokens, with the chain they carry.
TEST(IssuerSignFunctionTest, OpensslVerifiesTheTokensOfAnRsaKeyBehindIt) {
  testkit::TempDir dir;
  const Issued root = testing::Root("Tolvex Test RSA TSA Root", 5);
  // The certificate and the signing function get the same pooled RSA key, so Create's probe
  // signature matches the certificate.
  const Issued tsa = Must(testkit::IssueCert(
      testing::TsaCertOptions(Usage::kCritical, 7201),
      testkit::PooledKey(testkit::KeyType::kRsa2048, 3), &root));
  IssuerConfig config;
  config.sign = SignWith(testkit::PooledKey(testkit::KeyType::kRsa2048, 3));
  config.cert = tsa.der;
  // The root goes into the chain, so a token made for a request that asks for certificates carries
  // two.
  config.chain = {root.der};
  config.policy_oid = testing::kPolicy;
  config.clock_synchronised = [] { return true; };
  std::unique_ptr<TsaIssuer> issuer =
      Must(TsaIssuer::Create(std::move(config)));
  testkit::WriteText(dir / "root.pem", root.pem);
  testkit::WriteText(dir / "data.bin", "stamped through a signing function");
  // -cert makes the request ask for certificates, which the count at the end depends on.
  ASSERT_EQ(Openssl(dir, "ts -query -data data.bin -sha256 -cert -out req.der")
                .exit_status,
            0);
  testkit::WriteBytes(
      dir / "resp.der",
      Must(issuer->Respond(Must(ReadWholeFile(dir / "req.der")))));
  testing::CommandResult r = Openssl(
      dir, "ts -verify -in resp.der -queryfile req.der -CAfile root.pem");
  EXPECT_EQ(r.exit_status, 0) << r.output;
  EXPECT_NE(r.output.find("Verification: OK"), std::string::npos) << r.output;
  UniquePtr<PKCS7> token = TokenOf(Must(ReadWholeFile(dir / "resp.der")));
  ASSERT_TRUE(token);
  // The signer's certificate and the root from the chain.
  EXPECT_EQ(sk_X509_num(token->d.sign->cert), 2);
}

// A key that stops signing, or signs wrongly, fails the response with a
// message: no token leaves unless it verifies with the certificate.
TEST(IssuerSignFunctionTest, AKeyThatFailsLaterFailsTheResponse) {
  const Issued root = testing::Root("Tolvex Test TSA Root", 5);
  const Issued tsa = testing::Tsa(Usage::kCritical, 7202, root);
  struct Case {
    std::string reason;
    StatusOr<Bytes> later;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"the token is gone", Error("token: CKR_DEVICE_REMOVED"),
                   "token: CKR_DEVICE_REMOVED"});
  // Sixty-four bytes that are not a valid signature: the response must fail when the token is
  // checked against the certificate.
  cases.push_back({"a signature of nothing", Bytes(64, 0x30),
                   "time-stamp authority: the key's signature does not "
                   "verify with the certificate"});
  for (const Case& c : cases) {
    // A shared counter lets the non-mutable lambda count its calls across every copy of the
    // function.
    auto calls = std::make_shared<int>(0);
    TokenSignFunction good = SignWith(testing::TsaKey());
    IssuerConfig config;
    config.sign = [=](ByteView octets) {
      // The first call comes from Create's probe and signs correctly, so Create succeeds; signing
      // during Respond then gets c.later.
      return ++*calls == 1 ? good(octets) : c.later;
    };
    config.cert = tsa.der;
    config.policy_oid = testing::kPolicy;
    config.clock_synchronised = [] { return true; };
    std::unique_ptr<TsaIssuer> issuer =
        Must(TsaIssuer::Create(std::move(config)));
    StatusOr<Bytes> response =
        issuer->Respond(Must(MakeRequest(StampImprint(ToBytes("x")))).der);
    ASSERT_FALSE(response.ok()) << c.reason;
    EXPECT_EQ(response.status().message(), c.message) << c.reason;
  }
}

// Bool runs every IssuerTest once with false and once with true, named OpensslKey and SignFunction
// in the test output.
INSTANTIATE_TEST_SUITE_P(Keys, IssuerTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "SignFunction" : "OpensslKey";
                         });

}  // namespace
}  // namespace tolvex::tsp

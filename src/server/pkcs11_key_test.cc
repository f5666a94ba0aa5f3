/*
 * Tests OpenPkcs11Key against a SoftHSM2 token. Each test gets a new temporary directory holding a
 * test PKI, with the RSA private key imported under label "signer" and id a1b2. Signatures are
 * verified with the public key taken from the signer chain. The tests cover opening by label or by
 * id with either mechanism, and error messages for bad settings that name the token and key but
 * never the PIN. They also cover recovery after another user of the module closes all sessions,
 * after the token is initialised anew, and while the key is missing from it.
 */
#include "server/pkcs11_key.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <p11-kit-1/p11-kit/pkcs11.h>

#include <cstring>

#include "isoverify/signer_chain.h"
#include "server/softhsm_testing.h"
#include "server/testing.h"

namespace tolvex::server {
namespace {

using testing::TempDir;

class Pkcs11KeyTest : public ::testing::Test {
 protected:
  // Skips rather than fails when SoftHSM2 is absent; otherwise the PKI, token and expected public
  // key are built anew for each test, so no test sees another's token changes.
  void SetUp() override {
    if (!testing::HaveSoftHsm()) {
      GTEST_SKIP() << "SoftHSM2 is not installed (Debian package softhsm2; "
                      "scripts/install-deps.sh server)";
    }
    pki_ = std::make_unique<testing::TestPki>(dir_.path());
    testing::WritePrivate(dir_ / "rsa8.pem", pki_->rsa_key_pem);
    token_ = std::make_unique<testing::SoftHsmToken>(dir_.path());
    token_->Import(dir_ / "rsa8.pem", "signer", "a1b2");
    // The expected public key comes from the chain TestPki wrote, so verification ties the token's
    // key to that certificate and not only to the imported PEM.
    auto certs = isoverify::LoadChain(dir_ / "rsa-chain.pem");
    ASSERT_TRUE(certs.ok());
    auto pub = isoverify::SignerPublicKey(*certs);
    ASSERT_TRUE(pub.ok());
    public_key_ = std::move(pub).value();
  }

  Pkcs11KeySettings Settings() const {
    Pkcs11KeySettings s;
    s.module = testing::kSoftHsmModule;
    s.token_label = testing::kTokenLabel;
    s.key_label = "signer";
    s.pin = testing::kUserPin;
    s.sessions = 2;
    return s;
  }

  // A failed Sign is reported with its message and yields false, so callers can wrap the result in
  // EXPECT or ASSERT as they need.
  bool SignsVerifiably(isoverify::SigningKey& key) {
    static constexpr std::string_view kText = "signed attributes";
    StatusOr<Bytes> sig = key.Sign(AsBytes(kText));
    EXPECT_TRUE(sig.ok()) << sig.status().message();
    return sig.ok() &&
           isoverify::VerifyWithPkey(public_key_.get(), AsBytes(kText), *sig);
  }

  TempDir dir_;
  std::unique_ptr<testing::TestPki> pki_;
  std::unique_ptr<testing::SoftHsmToken> token_;
  UniquePtr<EVP_PKEY> public_key_;
};

// One key is opened by CKA_LABEL with CKM_RSA_PKCS and by CKA_ID a1b2 with CKM_SHA256_RSA_PKCS;
// both must verify under the same public key, and Describe must not contain the PIN.
TEST_F(Pkcs11KeyTest, SignsWithEitherMechanismByLabelOrId) {
  Pkcs11KeySettings by_label = Settings();
  Pkcs11KeySettings by_id = Settings();
  by_id.key_label.clear();
  by_id.key_id = {0xa1, 0xb2};
  by_id.mechanism = Pkcs11Mechanism::kSha256RsaPkcs;
  for (const Pkcs11KeySettings& settings : {by_label, by_id}) {
    auto key = OpenPkcs11Key(settings);
    ASSERT_TRUE(key.ok()) << key.status().message();
    EXPECT_TRUE(SignsVerifiably(**key));
    EXPECT_EQ((*key)->Describe().find(testing::kUserPin), std::string::npos);
  }
}

TEST_F(Pkcs11KeyTest, ConfigurationErrorsNameTokenAndKey) {
  struct Case {
    const char* reason;
    Pkcs11KeySettings settings;
    std::string message;
  } cases[] = {
      {"wrong PIN", Settings(),
       "PKCS #11 token \"tolvex-test\" key label \"signer\": the PIN is wrong"},
      {"no such token", Settings(),
       "PKCS #11 token \"nope\" key label \"signer\": no token with this "
       "label"},
      {"no such key", Settings(),
       "PKCS #11 token \"tolvex-test\" key label \"other\": no such private "
       "key on the token"},
      {"no module", Settings(), "PKCS #11 module /nonexistent/module.so: "},
  };
  // Each case starts from valid Settings() and has exactly one field broken here, so its expected
  // message shows which check failed.
  cases[0].settings.pin = "0000";
  cases[1].settings.token_label = "nope";
  cases[2].settings.key_label = "other";
  cases[3].settings.module = "/nonexistent/module.so";
  for (const Case& c : cases) {
    auto key = OpenPkcs11Key(c.settings);
    ASSERT_FALSE(key.ok()) << c.reason;
    // Only the start is compared, so for the missing module the text after "module.so: " may be
    // whatever the loader reports.
    EXPECT_TRUE(key.status().message().starts_with(c.message))
        << c.reason << ": " << key.status().message();
    // "0000" is case 0's wrong PIN; no message, whichever setting broke, may contain it.
    EXPECT_EQ(key.status().message().find("0000"), std::string::npos);
  }
}

// Sessions closed behind the key's back (C_CloseAllSessions by another
// user of the module) are opened again, and logged in, on the next use.
TEST_F(Pkcs11KeyTest, LostSessionsAreReopened) {
  auto key = OpenPkcs11Key(Settings());
  ASSERT_TRUE(key.ok()) << key.status().message();
  ASSERT_TRUE(SignsVerifiably(**key));

  // RTLD_NOLOAD yields the module OpenPkcs11Key already loaded without loading another copy, so
  // C_CloseAllSessions reaches the same Cryptoki instance the key uses; dlclose only drops this
  // extra reference.
  void* h = dlopen(testing::kSoftHsmModule, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(h, nullptr);
  CK_FUNCTION_LIST_PTR f = nullptr;
  reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"))(&f);
  CK_SLOT_ID slots[8];
  CK_ULONG n = 8;
  ASSERT_EQ(f->C_GetSlotList(CK_TRUE, slots, &n), CKR_OK);
  for (CK_ULONG i = 0; i < n; ++i) f->C_CloseAllSessions(slots[i]);
  dlclose(h);

  // The first use after the sessions were closed must reopen and log in again; the second checks
  // that the reopened sessions keep working.
  EXPECT_TRUE(SignsVerifiably(**key));
  EXPECT_TRUE(SignsVerifiably(**key));
}

// A token initialised anew with the key imported again: the key finds it
// without a restart.
TEST_F(Pkcs11KeyTest, ReinitialisedTokenIsFoundAgain) {
  auto key = OpenPkcs11Key(Settings());
  ASSERT_TRUE(key.ok()) << key.status().message();
  ASSERT_TRUE(SignsVerifiably(**key));
  // Init drops the key and leaves the key's cached handle and sessions stale; the import gives a
  // new object that the key must look up again.
  token_->Init();
  token_->Import(dir_ / "rsa8.pem", "signer", "a1b2");
  EXPECT_TRUE(SignsVerifiably(**key));
}

// While the key is gone from the token signing fails with the token's
// word; it works again once the key is back.
TEST_F(Pkcs11KeyTest, MissingKeyFailsUntilItIsBack) {
  auto key = OpenPkcs11Key(Settings());
  ASSERT_TRUE(key.ok());
  // Between Init and the next Import the token holds no key, so Sign fails with a message naming
  // the token, the key and C_Sign.
  token_->Init();
  StatusOr<Bytes> sig = (*key)->Sign(AsBytes(std::string_view("x")));
  ASSERT_FALSE(sig.ok());
  EXPECT_TRUE(sig.status().message().starts_with(
      "PKCS #11 token \"tolvex-test\" key label \"signer\": C_Sign: "))
      << sig.status().message();
  token_->Import(dir_ / "rsa8.pem", "signer", "a1b2");
  EXPECT_TRUE(SignsVerifiably(**key));
}

}  // namespace
}  // namespace tolvex::server

/*
 * Tests CheckSignedFile on signatures that carry a time-stamp token, and the inspection of the
 * same file by show. The fixture makes an RSA root and signer plus a TSA chain, writes the roots
 * into a temporary directory and points the process's certificate and TSA stores at it. Sign
 * builds image.iso_sign with a given stamp callback. The cases cover a good token, a garbled one,
 * a file changed after signing, and no token with and without require_timestamp.
 */
#include "verify/check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "cert/trust_store.h"
#include "sha256/sha256.h"
#include "signkit/signfile_builder.h"
#include "testkit/test_pki.h"
#include "testkit/testing.h"
#include "tsp/testing.h"
#include "verify/show.h"
#include "verify/time_stamp.h"

namespace tolvex::verify {
namespace {

using tsp::testing::Must;

// A signed file and its signature with a time-stamp token, verified with
// the process's stores pointed at directories of the test.
class CheckWithTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = Must(testkit::MakeRoot(testkit::KeyType::kRsa2048, "Check Root"));
    leaf_ = Must(
        testkit::MakeLeaf(testkit::KeyType::kRsa2048, "Check Signer", root_));
    const testkit::Issued tsa_root = tsp::testing::Root("Check TSA Root", 5);
    tsa_ = tsp::testing::Tsa(tsp::testing::Usage::kCritical, 77, tsa_root);
    std::filesystem::create_directories(dir_ / "certs");
    std::filesystem::create_directories(dir_ / "tsa");
    testkit::WriteText(dir_ / "certs/root.crt", root_.pem);
    testkit::WriteText(dir_ / "tsa/tsa-root.crt", tsa_root.pem);
    // The TSA store's directory comes from the certs directory through TsaDirBeside; the TSA root
    // was written under tsa/.
    cert::SetTrustStoreDir(dir_ / "certs/");
    SetTsaStoreDir(TsaDirBeside(dir_ / "certs/"));
    testkit::WriteText(dir_ / "image.iso", "the image");
  }
  void TearDown() override {
    // Both stores are reset, so that later tests do not read the removed temporary directory.
    cert::SetTrustStoreDir("");
    SetTsaStoreDir("");
  }

  // The signature of image.iso, its token made by stamp.
  void Sign(std::function<StatusOr<Bytes>(ByteView)> stamp) {
    // The digest of the same text that image.iso holds; that text is far below the chunk
    // threshold, so this is the whole-file digest the check computes.
    const Bytes digest = Must(sha256::Sha256(AsBytes("the image")));
    signkit::SignerSpec spec = signkit::SignerOf(leaf_, digest);
    spec.time_stamp = std::move(stamp);
    // The signer info (with the token from stamp), then the signed-data envelope and its PEM
    // armor, written beside the image.
    Bytes si = Must(signkit::BuildSignerInfo(spec));
    testkit::WriteText(dir_ / "image.iso_sign",
                       signkit::ArmorPem(signkit::BuildEnvelope(
                           signkit::SignedDataOf(digest, {leaf_.der}, {si}))));
  }
  Verdict Check() {
    // beside is true, as for a FILE_sign found next to the file.
    return CheckSignedFile(dir_ / "image.iso", {dir_ / "image.iso_sign", true});
  }

  testkit::TempDir dir_;
  testkit::Issued root_, leaf_, tsa_;
};

TEST_F(CheckWithTokenTest, AGoodTokenIsCheckedAndShown) {
  auto issuer = tsp::testing::Issuer(tsa_);
  // The callback gets the signature value and returns the token that the issuer makes for it.
  Sign([&](ByteView sig) { return tsp::testing::StampWith(*issuer, sig); });
  Verdict v = Check();
  ASSERT_EQ(v.reason, Reason::kOk) << v.message << " / " << v.detail;
  // A good token adds its time and authority to the message and sets time_stamp_authority.
  EXPECT_TRUE(v.message.ends_with(" ± 1 s by \"CN=Tolvex Test TSA\""))
      << v.message;
  EXPECT_EQ(v.time_stamp_authority, "CN=Tolvex Test TSA");

  // Inspection reports the same time text for the first signer info.
  ShownFile shown = InspectSignatureFile(
      "image.iso_sign", Must(ReadWholeFile(dir_ / "image.iso_sign")));
  ASSERT_FALSE(shown.first.empty());
  const std::optional<std::string>& t =
      shown.first.front().signer_infos.front().time_stamp;
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->ends_with(" ± 1 s by \"CN=Tolvex Test TSA\"")) << *t;
}

TEST_F(CheckWithTokenTest, AGarbledTokenIsABadSignatureNeverACrash) {
  // A garbled token makes the verdict kTimestampInvalid, leaves time_stamp empty, and gives the
  // same reason in show.
  Sign([](ByteView) { return StatusOr<Bytes>(ToBytes("\x30\x80garbage")); });
  Verdict v = Check();
  EXPECT_EQ(v.reason, Reason::kTimestampInvalid) << v.message;
  EXPECT_EQ(v.detail, "time-stamp token: malformed");
  EXPECT_TRUE(v.time_stamp.empty());
  ShownFile shown = InspectSignatureFile(
      "image.iso_sign", Must(ReadWholeFile(dir_ / "image.iso_sign")));
  EXPECT_EQ(shown.first.front().signer_infos.front().time_stamp,
            "does not verify: time-stamp token: malformed");
}

TEST_F(CheckWithTokenTest, ATamperedFileWithATokenDoesNotMatch) {
  auto issuer = tsp::testing::Issuer(tsa_);
  Sign([&](ByteView sig) { return tsp::testing::StampWith(*issuer, sig); });
  // The image is changed after signing, so the digest check fails before the token matters.
  testkit::WriteText(dir_ / "image.iso", "another image");
  Verdict v = Check();
  EXPECT_EQ(v.reason, Reason::kMismatch) << v.message;
  EXPECT_EQ(v.message, "BAD signature: the file does not match");
  // What tolvex-iso-sign prints: the token's try as a nested signature.
  EXPECT_EQ(v.detail, "[ERR] pkcs#7: failed to parse the sign description");
}

TEST_F(CheckWithTokenTest, WithoutATokenTheVerdictSaysSo) {
  // With a null callback no token is added: the verdict stays good but says so in detail, and
  // require_timestamp turns it into kNoTimestamp.
  Sign(nullptr);
  Verdict v = Check();
  EXPECT_EQ(v.reason, Reason::kOk) << v.message;
  EXPECT_EQ(v.detail,
            "the signature has no trusted time (no time-stamp token)");
  EXPECT_EQ(CheckSignedFile(dir_ / "image.iso", {dir_ / "image.iso_sign", true},
                            /*require_timestamp=*/true)
                .reason,
            Reason::kNoTimestamp);
}

}  // namespace
}  // namespace tolvex::verify

/*
 * Signs with a fresh SM2 root and leaf, then checks what verify returns and what it writes to
 * standard output, for a digest mismatch and for two files that do not decode.
 */
#include "sign/verify.h"

#include <gtest/gtest.h>

#include <string>

#include "base/pem.h"
#include "sha256/sha256.h"
#include "signkit/signfile_builder.h"
#include "testkit/test_pki.h"

namespace tolvex::sign {
namespace {

struct Outcome {
  Status status;
  std::string out;
};

// Runs verify with a whole-file digest and an empty chunk digest, and captures everything it
// prints to standard output.
Outcome Check(const std::string& sign_file, ByteView digest) {
  ::testing::internal::CaptureStdout();
  Status s = verify(AsBytes(sign_file), digest, {});
  return {s, ::testing::internal::GetCapturedStdout()};
}

// The verification entry prints the message of a refused signature, and
// nothing for a signature file that does not decode.
TEST(VerifyEntryTest, OnlyARefusedSignatureIsPrinted) {
  StatusOr<testkit::Issued> root =
      testkit::MakeRoot(testkit::KeyType::kSm2, "Check Root");
  ASSERT_TRUE(root.ok());
  StatusOr<testkit::Issued> leaf =
      testkit::MakeLeaf(testkit::KeyType::kSm2, "Check Leaf", *root);
  ASSERT_TRUE(leaf.ok());
  const Bytes a = std::move(sha256::Sha256(AsBytes("a"))).value();
  const Bytes b = std::move(sha256::Sha256(AsBytes("b"))).value();
  // The file signs the digest of "a", so checking it below against the digest of "b" makes the
  // code-digest comparison refuse it.
  StatusOr<std::string> file =
      signkit::BuildSignFile(leaf->key.get(), {leaf->der}, a, {});
  ASSERT_TRUE(file.ok());

  const std::string refused = "[ERR] pkcs#7: failed to compare code digest";
  Outcome o = Check(*file, b);
  EXPECT_EQ(o.status, Error(StatusCode::kRefused, refused));
  EXPECT_EQ(o.out, refused + "\n");

  // Text without PEM armour fails at extraction, and PEM with a garbage body fails at PKCS7
  // parsing; neither is a refusal, so nothing is printed.
  o = Check("no signature here\n", a);
  EXPECT_EQ(o.status, Error("extract sign file failed!"));
  EXPECT_EQ(o.out, "");
  o = Check(EncodePem("PKCS7", ToBytes("garbage")), a);
  EXPECT_EQ(o.status, Error("failed to verify pkcs7"));
  EXPECT_EQ(o.out, "");
}

}  // namespace
}  // namespace tolvex::sign

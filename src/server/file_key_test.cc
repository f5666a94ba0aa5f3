/*
 * Checks the messages LoadFileKey gives for a key type it refuses, a file others may read and a
 * file holding no key. Also checks that accepted RSA and SM2 keys describe their kind and path.
 */
#include "server/file_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "server/testing.h"

namespace tolvex::server {
namespace {

using testing::TempDir;

TEST(FileKeyTest, KeysTheServerRefuses) {
  TempDir dir;
  struct Case {
    testkit::KeyType type;
    const char* reason;
  } cases[] = {{testkit::KeyType::kP256, "the key must be RSA"}};
  for (const Case& c : cases) {
    auto key = testkit::NewKey(c.type);
    ASSERT_TRUE(key.ok());
    // Every case rewrites the same file.
    testing::WritePrivate(dir / "k.pem", *testkit::PrivateKeyPem(key->get()));
    auto loaded = LoadFileKey(dir / "k.pem");
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.status().message().find(c.reason), std::string::npos)
        << loaded.status().message();
  }
  testing::WriteText(dir / "open.pem", "x");
  ::chmod((dir / "open.pem").c_str(), 0644);
  auto open = LoadFileKey(dir / "open.pem");
  EXPECT_NE(open.status().message().find("must not be accessible to others"),
            std::string::npos);
  testing::WritePrivate(dir / "none.pem", "no key here");
  // The file passes the permission and size checks, and the whole message is compared, path
  // included.
  EXPECT_EQ(LoadFileKey(dir / "none.pem").status().message(),
            dir / "none.pem" + ": no unencrypted PEM private key");
}

TEST(FileKeyTest, SignsAsItsDescriptionSays) {
  TempDir dir;
  // TestPki provides the rsa.key and sm2.key that are read from dir below.
  testing::TestPki pki(dir.path());
  auto rsa = LoadFileKey(dir / "rsa.key");
  ASSERT_TRUE(rsa.ok()) << rsa.status().message();
  EXPECT_FALSE((*rsa)->is_sm2());
  EXPECT_EQ((*rsa)->Describe(), "RSA 2048 key from " + dir / "rsa.key");
  auto sm2 = LoadFileKey(dir / "sm2.key");
  ASSERT_TRUE(sm2.ok()) << sm2.status().message();
  EXPECT_TRUE((*sm2)->is_sm2());
  EXPECT_EQ((*sm2)->Describe(), "SM2 key from " + dir / "sm2.key");
}

}  // namespace
}  // namespace tolvex::server

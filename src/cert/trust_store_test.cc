/*
 * Tests the trust store against real files in a temporary directory: which names and PEM blocks
 * are read, how links and missing directories behave, and how the process-wide store is loaded,
 * replaced and used by CertInfo's chain check. Four SM2 roots are shared across the suite.
 */
#include "cert/trust_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/pem.h"
#include "cert/cert.h"
#include "cert/testing.h"
#include "cert/trust_dir.h"
#include "testkit/test_pki.h"

namespace tolvex::cert {
namespace {

using testing::Must;
using testing::TempDir;
using testkit::Issued;
using testkit::KeyType;

class TrustStoreTest : public ::testing::Test {
 protected:
  // Making keys is costly, so the four roots are made once for the whole suite and shared by every
  // test.
  static void SetUpTestSuite() {
    for (int i = 0; i < 4; ++i) {
      roots_[i] = new Issued(Must(testkit::MakeRoot(
          KeyType::kSm2, "Root " + std::to_string(i), 30 + i)));
    }
  }
  static void TearDownTestSuite() {
    for (Issued* r : roots_) delete r;
  }
  // Clears the process store and its directory, so a store loaded by one test never reaches the
  // next.
  void TearDown() override { SetTrustStoreDir(""); }

  void Write(const std::string& name, const std::string& text) {
    ASSERT_TRUE(testkit::WriteTextFile(dir_ / name, text).ok()) << name;
  }
  // Which of roots_ each certificate is, in order; -1 for none of them.
  static std::vector<int> Which(const std::vector<CertPtr>& certs) {
    std::vector<int> out;
    for (const CertPtr& cert : certs) {
      int found = -1;
      for (int i = 0; i < 4; ++i) {
        // Matches on the DER bytes, so a certificate counts as a root only when its encoding is
        // identical.
        if (Equal(cert->der(), roots_[i]->der)) found = i;
      }
      out.push_back(found);
    }
    return out;
  }

  TempDir dir_;
  static Issued* roots_[4];
};
Issued* TrustStoreTest::roots_[4] = {};

TEST_F(TrustStoreTest, LoadsOnlyExactCrtFilesInByteOrder) {
  Write("a.crt", roots_[0]->pem);
  // Every file that must be skipped holds roots_[1], so a 1 in the result would show that one of
  // them was read.
  Write("b.CRT", roots_[1]->pem);
  Write("c.pem", roots_[1]->pem);
  Write("d.crt.bak", roots_[1]->pem);
  Write(".crt", roots_[3]->pem);
  // A directory named like a certificate file is not read, and the file inside it is not reached
  // either.
  ASSERT_TRUE(std::filesystem::create_directory(dir_ / "e.crt"));
  ASSERT_TRUE(
      testkit::WriteTextFile(dir_ / "e.crt/inner.crt", roots_[1]->pem).ok());
  Write("B.crt", roots_[2]->pem);
  // ".crt" < "B.crt" < "a.crt" in byte order.
  EXPECT_EQ(Which(testing::LoadedRoots(dir_.path())),
            (std::vector<int>{3, 2, 0}));
  // A trailing slash on the directory makes no difference.
  EXPECT_EQ(Which(testing::LoadedRoots(dir_.path() + "/")),
            (std::vector<int>{3, 2, 0}));
}

TEST_F(TrustStoreTest, TakesTheFirstPemBlockOfEachFile) {
  Write("1-two.crt", roots_[0]->pem + roots_[1]->pem);
  Write("2-key-first.crt",
        EncodePem("PUBLIC KEY", Bytes{0x30, 0x00}) + roots_[1]->pem);
  Write("3-der.crt", std::string(roots_[1]->der.begin(), roots_[1]->der.end()));
  Write("4-empty.crt", "");
  Write("5-text-around.crt", "issued for tests\n" + roots_[2]->pem + "end\n");
  // Expects only roots_[0] from the first file, nothing from a file led by a non-certificate
  // block, from raw DER or from an empty file, and roots_[2] from the last file despite its
  // surrounding text.
  EXPECT_EQ(Which(testing::LoadedRoots(dir_.path())), (std::vector<int>{0, 2}));
}

TEST_F(TrustStoreTest, FollowsSymbolicLinksToFiles) {
  TempDir elsewhere;
  ASSERT_TRUE(
      testkit::WriteTextFile(elsewhere / "target.pem", roots_[1]->pem).ok());
  ASSERT_EQ(
      symlink((elsewhere / "target.pem").c_str(), (dir_ / "link.crt").c_str()),
      0);
  ASSERT_EQ(symlink(elsewhere.path().c_str(), (dir_ / "dirlink.crt").c_str()),
            0);
  ASSERT_EQ(symlink((elsewhere / "gone.pem").c_str(),
                    (dir_ / "dangling.crt").c_str()),
            0);
  // Only link.crt loads: the link's name counts, not the target's .pem name, while a link to a
  // directory and a dangling link are skipped.
  EXPECT_EQ(Which(testing::LoadedRoots(dir_.path())), (std::vector<int>{1}));
}

TEST_F(TrustStoreTest, MissingDirectoryGivesAnEmptyStore) {
  EXPECT_TRUE(testing::LoadedRoots(dir_ / "missing").empty());
  Write("file.crt", roots_[0]->pem);
  EXPECT_TRUE(testing::LoadedRoots(dir_ / "file.crt").empty());

  LoadTrustStore(dir_ / "missing");
  EXPECT_TRUE(ProcessTrustStore().roots.empty());
  EXPECT_TRUE(ProcessTrustStore().roots.empty());
  CertInfo info{testing::Parse(*roots_[0]), ProcessTrustStore().roots};
  // With no roots, even a root certificate's own chain does not verify.
  EXPECT_FALSE(info.VerifyRootChain({}));
}

TEST_F(TrustStoreTest, ProcessWideStoreFeedsTheChainCheck) {
  Write("r1.crt", roots_[1]->pem);
  Write("r0.crt", roots_[0]->pem);
  LoadTrustStore(dir_.path());
  // r0.crt comes first though it was written second, since the scan orders by name.
  EXPECT_EQ(Which(ProcessTrustStore().roots), (std::vector<int>{0, 1}));
  std::vector<CertPtr> roots = ProcessTrustStore().roots;
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[1], ProcessTrustStore().roots[1]);

  Issued leaf = Must(testkit::MakeLeaf(KeyType::kSm2, "Leaf", *roots_[1]));
  // It has the same subject name as leaf but is issued by a root not in the store, so only the
  // issuer decides the outcome.
  Issued stranger = Must(testkit::MakeLeaf(KeyType::kSm2, "Leaf", *roots_[2]));
  CertInfo trusted{testing::Parse(leaf), ProcessTrustStore().roots};
  CertInfo untrusted{testing::Parse(stranger), ProcessTrustStore().roots};
  EXPECT_TRUE(trusted.VerifyRootChain({}));
  EXPECT_FALSE(untrusted.VerifyRootChain({}));
}

TEST_F(TrustStoreTest, AStoreReadFromADirectoryLeavesTheProcessOneAlone) {
  Write("r0.crt", roots_[0]->pem);
  Write("r1.pem", roots_[1]->pem);
  TrustStore store = ReadTrustStore(dir_.path());
  EXPECT_EQ(Which(store.roots), (std::vector<int>{0}));
  EXPECT_EQ(store.summary.dir, dir_.path());
  // r1.pem is skipped for its name: loaded counts only r0, and the summary names r1.pem as the
  // first skipped entry.
  EXPECT_EQ(store.summary.loaded, 1u);
  ASSERT_TRUE(store.summary.first_skipped.has_value());
  EXPECT_EQ(store.summary.first_skipped->name, "r1.pem");
  EXPECT_TRUE(ProcessTrustStore().roots.empty());
  EXPECT_FALSE(ProcessTrustStore().summary.listed);
}

TEST_F(TrustStoreTest, LoadsOnceWhenFirstNeeded) {
  // Naming the directory reads nothing: what is there at the first reading
  // counts, and later changes do not.
  SetTrustStoreDir(dir_.path());
  Write("r2.crt", roots_[2]->pem);
  LoadTrustStoreOnce();
  Write("r3.crt", roots_[3]->pem);
  LoadTrustStoreOnce();
  EXPECT_EQ(Which(ProcessTrustStore().roots), (std::vector<int>{2}));
  // loaded counts the one certificate read, not the two files now present.
  EXPECT_EQ(ProcessTrustStore().summary.loaded, 1u);

  // A reader loads it as well.
  SetTrustStoreDir(dir_.path());
  // SetTrustStoreDir cleared the loaded flag, so this first read scans again and finds both r2 and
  // r3.
  EXPECT_EQ(ProcessTrustStore().roots.size(), 2u);
  EXPECT_EQ(ProcessTrustStore().summary.dir, dir_.path());

  // Without a directory the store stays empty.
  SetTrustStoreDir("");
  EXPECT_TRUE(ProcessTrustStore().roots.empty());
  EXPECT_FALSE(ProcessTrustStore().summary.listed);
}

}  // namespace
}  // namespace tolvex::cert

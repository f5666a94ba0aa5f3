/*
 * Tests of TakeTrustLock in a temporary root: a second taker is refused while the first descriptor
 * is open and admitted once it is closed, and a link or a directory at the lock path is refused.
 */
#include "trust/lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testkit/testing.h"

namespace tolvex::trust {
namespace {

using ::tolvex::testkit::TempDir;

TEST(TrustLockTest, OneHolderAtATime) {
  TempDir dir;
  StatusOr<RootDir> root = RootDir::Open(dir.path());
  ASSERT_TRUE(root.ok());
  StatusOr<Fd> first = TakeTrustLock(*root, "/t.lock");
  ASSERT_TRUE(first.ok()) << first.status().message();
  // flock locks belong to the open file, so a second open in the same
  // process waits as another process would.
  StatusOr<Fd> second =
      TakeTrustLock(*root, "/t.lock", std::chrono::milliseconds(100));
  ASSERT_FALSE(second.ok());
  // The 100 ms wait is reported as 0 whole seconds.
  EXPECT_EQ(second.status().message(),
            dir / "t.lock" +
                " is locked by another process; gave up after 0 seconds");
  *first = Fd();
  // Assigning an empty Fd to first closed its descriptor, which released the lock, so this take
  // succeeds.
  StatusOr<Fd> third = TakeTrustLock(*root, "/t.lock");
  EXPECT_TRUE(third.ok()) << third.status().message();
}

TEST(TrustLockTest, RefusesALinkOrADirectory) {
  TempDir dir;
  ASSERT_EQ(symlink("elsewhere", (dir / "l.lock").c_str()), 0);
  ASSERT_EQ(mkdir((dir / "d.lock").c_str(), 0755), 0);
  StatusOr<RootDir> root = RootDir::Open(dir.path());
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(TakeTrustLock(*root, "/l.lock").status().message(),
            "open " + dir / "l.lock" + ": too many levels of symbolic links");
  EXPECT_FALSE(TakeTrustLock(*root, "/d.lock").ok());
  // The link pointed at nothing and still does, so no lock file was created through it.
  EXPECT_EQ(access((dir / "elsewhere").c_str(), F_OK), -1);
}

}  // namespace
}  // namespace tolvex::trust

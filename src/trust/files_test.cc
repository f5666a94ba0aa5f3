/*
 * Covers the cleanup paths of WriteFileAtomically and RemoveFileSynced's error text. Names lists a
 * directory sorted, so the result compares as a vector. At builds a Place from a newly opened
 * directory descriptor and the path dir/name.
 */
#include "trust/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testkit/testing.h"

namespace tolvex::trust {
namespace {

using ::tolvex::testkit::ReadText;
using ::tolvex::testkit::TempDir;
using ::tolvex::testkit::WriteText;

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

Place At(const TempDir& dir, const std::string& name) {
  return Place{Fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY)), name,
               dir / name};
}

TEST(TrustFilesTest, SigtermDuringAWriteLeavesNoTemporaryFile) {
  TempDir dir;
  WriteText(dir / "conf", "old\n");
  // The write runs in a child because the SIGTERM it sends itself ends that process.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TrustWriteHooks hooks;
    // Raised while the signals are held, so it takes effect only when the mask is restored after
    // the rename.
    hooks.before_rename = [] { ::kill(::getpid(), SIGTERM); };
    Status s = WriteFileAtomically(At(dir, "conf"), "new\n", 0644, std::nullopt,
                                   hooks);
    _exit(s.ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The signal ends the process, but only after the file is whole.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(ReadText(dir / "conf"), "new\n");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"conf"});
}

TEST(TrustFilesTest, AFailedRenameLeavesTheEntryAndNoTemporaryFile) {
  TempDir dir;
  // A non-empty directory named busy makes renaming a file over it fail, which drives the cleanup
  // after the rename step.
  std::filesystem::create_directories(dir / "busy/inside");
  Status s = WriteFileAtomically(At(dir, "busy"), "x", 0644);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message().rfind("rename " + dir.path() + "/.busy.", 0), 0u)
      << s.message();
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"busy"});

  WriteText(dir / "gone", "x");
  ASSERT_TRUE(RemoveFileSynced(At(dir, "gone")).ok());
  // The second removal finds nothing, which gives the "remove PATH: reason" text.
  EXPECT_EQ(RemoveFileSynced(At(dir, "gone")).message(),
            "remove " + dir / "gone" + ": no such file or directory");
}

}  // namespace
}  // namespace tolvex::trust

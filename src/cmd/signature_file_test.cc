#include "cmd/signature_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/test_support.h"

namespace tolvex::cmd {
namespace {

using tolvex::testing::ReadText;
using tolvex::testing::TempDir;
using tolvex::testing::WriteText;

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

ino_t InodeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// How a child process that writes path ended: its exit status, or the
// signal that ended it.
struct Ending {
  bool signaled = false;
  int code = -1;
};

// Writes data to path in a child process; once the temporary file is
// complete the child tells the parent, which sends it sig (0: none). With
// ignore_sig the child ignores sig beforehand.
Ending WriteInChild(const std::string& path, const std::string& data, int sig,
                    bool ignore_sig = false) {
  int ready[2];
  if (::pipe(ready) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    if (ignore_sig) ::signal(sig, SIG_IGN);
    WriteHooks hooks;
    hooks.before_rename = [&] {
      char c = 'x';
      (void)!::write(ready[1], &c, 1);
      if (ignore_sig) {
        ::kill(::getpid(), sig);
        return;
      }
      // Slowed down until the parent's signal arrives.
      for (int i = 0; i < 3000; ++i) ::usleep(10000);
    };
    Status s = WriteFileReplacing(path, AsBytes(data), hooks);
    ::_exit(s.ok() ? 0 : 1);
  }
  ::close(ready[1]);
  char c;
  ssize_t got = ::read(ready[0], &c, 1);
  ::close(ready[0]);
  if (got == 1 && sig != 0 && !ignore_sig) ::kill(pid, sig);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return {true, WTERMSIG(status)};
  return {false, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// A signal while the temporary file exists removes it and ends the process
// by the signal; the file it was to replace stays whole.
TEST(WriteFileReplacingTest, SignalDuringTheWriteRemovesTheTemporaryFile) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    const std::string path = dir / "a.iso_sign";
    WriteText(path, "earlier signature");
    Ending e = WriteInChild(path, "new signature", sig);
    EXPECT_TRUE(e.signaled);
    EXPECT_EQ(e.code, sig);
    EXPECT_EQ(ReadText(path), "earlier signature");
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"a.iso_sign"});

    // The same for a file that did not exist: nothing is left.
    const std::string fresh = dir / "b.iso_sign";
    e = WriteInChild(fresh, "new signature", sig);
    EXPECT_TRUE(e.signaled);
    EXPECT_EQ(e.code, sig);
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"a.iso_sign"});
  }
}

// A process started under nohup ignores SIGHUP, and keeps ignoring it.
TEST(WriteFileReplacingTest, IgnoredSignalStaysIgnored) {
  TempDir dir;
  const std::string path = dir / "a.iso_sign";
  WriteText(path, "earlier signature");
  Ending e = WriteInChild(path, "new signature", SIGHUP, /*ignore_sig=*/true);
  EXPECT_FALSE(e.signaled);
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(ReadText(path), "new signature");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"a.iso_sign"});
}

// The signal handlers are the caller's again afterwards.
TEST(WriteFileReplacingTest, SignalDispositionsAreRestored) {
  TempDir dir;
  struct sigaction before[3], after[3];
  const int sigs[] = {SIGINT, SIGTERM, SIGHUP};
  for (int i = 0; i < 3; ++i) ::sigaction(sigs[i], nullptr, &before[i]);
  ASSERT_TRUE(WriteFileReplacing(dir / "x", AsBytes(std::string("y"))).ok());
  for (int i = 0; i < 3; ++i) {
    ::sigaction(sigs[i], nullptr, &after[i]);
    EXPECT_EQ(after[i].sa_handler, before[i].sa_handler) << sigs[i];
  }
}

// A name so long that ".NAME.XXXXXX" would not fit is still replaced
// atomically, through a shortened temporary name.
TEST(WriteFileReplacingTest, LongestNameIsStillReplacedAtomically) {
  TempDir dir;
  const std::string path = dir / std::string(255, 'n');
  WriteText(path, "earlier");
  const ino_t before = InodeOf(path);
  ASSERT_TRUE(WriteFileReplacing(path, AsBytes(std::string("new"))).ok());
  EXPECT_EQ(ReadText(path), "new");
  EXPECT_NE(InodeOf(path), before);
  EXPECT_EQ(Entries(dir.path()).size(), 1u);
}

// A signature file with a second name is replaced under its own name only:
// writing through would reach whatever file a hard link made elsewhere
// names.
TEST(WriteFileReplacingTest, HardLinkedFileIsReplacedUnderItsOwnName) {
  TempDir dir;
  const std::string path = dir / "a.iso_sign";
  WriteText(path, "earlier");
  ASSERT_EQ(::link(path.c_str(), (dir / "other").c_str()), 0);
  ASSERT_TRUE(WriteFileReplacing(path, AsBytes(std::string("new"))).ok());
  EXPECT_EQ(ReadText(path), "new");
  EXPECT_EQ(ReadText(dir / "other"), "earlier");
}

// A user who may write a file of someone else's in a sticky directory, but
// not replace it there, writes it in place as a plain open would.
TEST(WriteFileReplacingTest, OthersFileInAStickyDirectoryIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
  const std::string path = dir / "a.iso_sign";
  WriteText(path, "earlier signature");
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  const ino_t before = InodeOf(path);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(WriteFileReplacing(path, AsBytes(std::string("new"))).ok() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadText(path), "new");
  EXPECT_EQ(InodeOf(path), before);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);  // still root's
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"a.iso_sign"});
}

}  // namespace
}  // namespace tolvex::cmd

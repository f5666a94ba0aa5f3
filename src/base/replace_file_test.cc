#include "base/replace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/file.h"
#include "testkit/testing.h"

namespace tolvex {
namespace {

using tolvex::testkit::ReadText;
using tolvex::testkit::TempDir;
using tolvex::testkit::WriteText;

constexpr uid_t kNobody = 65534;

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

// Writes data to path in a child process; once the new file is complete
// the child tells the parent, which sends it sig (0: none). With ignore_sig
// the child ignores sig beforehand; with named the new file is named from
// the start.
Ending WriteInChild(const std::string& path, const std::string& data, int sig,
                    bool ignore_sig = false, bool named = false) {
  int ready[2];
  if (::pipe(ready) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    if (ignore_sig) ::signal(sig, SIG_IGN);
    ReplaceOptions hooks;
    hooks.named_temporary = named;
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

// A signal while the new file is being made ends the process by the
// signal, a named temporary file removed first; the file it was to replace
// stays whole.
TEST(WriteFileReplacingTest, SignalDuringTheWriteRemovesTheTemporaryFile) {
  for (bool named : {false, true}) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      SCOPED_TRACE(std::string(named ? "named " : "unnamed ") + strsignal(sig));
      TempDir dir;
      const std::string path = dir / "a.iso_sign";
      WriteText(path, "earlier signature");
      Ending e = WriteInChild(path, "new signature", sig, false, named);
      EXPECT_TRUE(e.signaled);
      EXPECT_EQ(e.code, sig);
      EXPECT_EQ(ReadText(path), "earlier signature");
      EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"a.iso_sign"});

      // The same for a file that did not exist: nothing is left.
      const std::string fresh = dir / "b.iso_sign";
      e = WriteInChild(fresh, "new signature", sig, false, named);
      EXPECT_TRUE(e.signaled);
      EXPECT_EQ(e.code, sig);
      EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"a.iso_sign"});
    }
  }
}

// SIGKILL cannot be caught: the new file has no name until it is complete,
// so that a run killed when it is complete, before it is named, leaves
// nothing behind.
TEST(WriteFileReplacingTest, KilledRunLeavesNoTemporaryFile) {
  TempDir dir;
  const int probe = ::open(dir.path().c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (probe < 0) {
    GTEST_SKIP() << "the file system of " << dir.path()
                 << " makes no unnamed files (O_TMPFILE)";
  }
  ::close(probe);
  const std::string path = dir / "a.iso_sign";
  WriteText(path, "earlier signature");
  for (const std::string& p : {path, dir / "b.iso_sign"}) {
    Ending e = WriteInChild(p, "new signature", SIGKILL);
    EXPECT_TRUE(e.signaled) << p;
    EXPECT_EQ(e.code, SIGKILL) << p;
  }
  EXPECT_EQ(ReadText(path), "earlier signature");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"a.iso_sign"});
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

// Writes data to path with options in a child process: user 65534 when the
// tests run as root, else the test's own user. limit, when not 0, is the
// child's file-size limit. The child's error message, "" when it wrote, or
// how it ended.
std::string WriteAsOtherUser(const std::string& path, const std::string& data,
                             const ReplaceOptions& options = {},
                             rlim_t limit = 0) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 ||
         ::setuid(kNobody) != 0)) {
      ::_exit(2);
    }
    struct rlimit fsize;
    ::getrlimit(RLIMIT_FSIZE, &fsize);
    if (limit != 0) fsize.rlim_cur = limit;
    if (::setrlimit(RLIMIT_FSIZE, &fsize) != 0) ::_exit(3);
    Status s = WriteFileReplacing(path, AsBytes(data), options);
    const std::string message = s.ok() ? "" : s.message();
    (void)!::write(out[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string message;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
    message.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) {
    return std::string("killed by ") + strsignal(WTERMSIG(status));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child failed with status " + std::to_string(status);
  }
  return message;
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
  EXPECT_EQ(WriteAsOtherUser(path, "new"), "");
  EXPECT_EQ(ReadText(path), "new");
  EXPECT_EQ(InodeOf(path), before);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);  // still root's
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"a.iso_sign"});
}

// Where in-place writing is not allowed, the same write fails and leaves
// the file as it was.
TEST(WriteFileReplacingTest, WithoutInPlaceAFileThatCannotBeReplacedStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
  const std::string path = dir / "a.iso_sign";
  WriteText(path, "earlier signature");
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  // The new file is made, and its rename over root's file refused.
  const std::string m = WriteAsOtherUser(path, "new", {.in_place = false});
  EXPECT_TRUE(m.starts_with("rename " + dir.path() + "/.a.iso_sign.") &&
              m.ends_with(" " + path + ": operation not permitted"))
      << m;
  EXPECT_EQ(ReadText(path), "earlier signature");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"a.iso_sign"});
}

// Sets fs.protected_symlinks to 0 while it lives, where it can, and puts
// back what was there. Tests that use it end in
// WithoutKernelLinkProtection, a name for which ctest runs them one at a
// time.
class KernelLinkProtectionOff {
 public:
  KernelLinkProtectionOff() {
    old_ = ReadText(kSetting);
    if (old_ != "<unreadable>") set_ = Write("0\n");
  }
  ~KernelLinkProtectionOff() {
    if (set_) Write(old_);
  }
  KernelLinkProtectionOff(const KernelLinkProtectionOff&) = delete;
  KernelLinkProtectionOff& operator=(const KernelLinkProtectionOff&) = delete;

 private:
  static constexpr char kSetting[] = "/proc/sys/fs/protected_symlinks";
  static bool Write(const std::string& value) {
    int fd = ::open(kSetting, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, value.data(), value.size()) ==
              static_cast<ssize_t>(value.size());
    ::close(fd);
    return ok;
  }

  std::string old_;
  bool set_ = false;
};

// A link in a sticky, world-writable directory is followed only when its
// directory's owner or the running user owns it, even where the kernel
// would follow any. private/target is a file only root may write.
TEST(WriteFileReplacingTest, StickyDirectoryLinksWithoutKernelLinkProtection) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give links owners";
  KernelLinkProtectionOff off;
  constexpr uid_t kDirOwner = 1234;
  const struct Case {
    const char* what;
    mode_t dir_mode;  // of shared/, owned by kDirOwner
    uid_t link_owner;
    const char* link;    // in shared/
    const char* target;  // of the link
    const char* path;    // written, in shared/
    bool followed;
  } cases[] = {
      {"another user's link to a root-only file", 01777, kNobody, "a_sign",
       "../private/target", "a_sign", false},
      {"another user's dangling link into a root-only directory", 01777,
       kNobody, "a_sign", "../private/new", "a_sign", false},
      {"another user's link to a directory on the way", 01777, kNobody, "sub",
       "../private", "sub/target", false},
      {"the running user's link", 01777, 0, "a_sign", "../private/target",
       "a_sign", true},
      {"the directory owner's link", 01777, kDirOwner, "a_sign",
       "../private/target", "a_sign", true},
      {"another user's link, directory not sticky", 0777, kNobody, "a_sign",
       "../private/target", "a_sign", true},
      {"another user's link, directory not world-writable", 01775, kNobody,
       "a_sign", "../private/target", "a_sign", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir base;
    const std::string priv = base / "private";
    const std::string shared = base / "shared";
    ASSERT_EQ(::mkdir(priv.c_str(), 0700), 0);
    WriteText(priv + "/target", "root only");
    ASSERT_EQ(::chmod((priv + "/target").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(::chown(shared.c_str(), kDirOwner, kDirOwner), 0);
    ASSERT_EQ(::chmod(shared.c_str(), c.dir_mode), 0);
    const std::string link = shared + "/" + c.link;
    ASSERT_EQ(::symlink(c.target, link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), c.link_owner, c.link_owner), 0);

    const std::string path = shared + "/" + c.path;
    Status s = WriteFileReplacing(path, AsBytes(std::string("new")));
    if (c.followed) {
      EXPECT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(ReadText(priv + "/target"), "new");
    } else {
      EXPECT_EQ(s.message(),
                "open " + path +
                    ": refusing to follow a symbolic link owned by another "
                    "user in a sticky world-writable directory");
      EXPECT_EQ(ReadText(priv + "/target"), "root only");
    }
    EXPECT_EQ(Entries(priv), std::vector<std::string>{"target"});
    EXPECT_EQ(Entries(shared), std::vector<std::string>{c.link});
  }
}

enum class Fs { kTempDir, kTmpfs, kExt2 };

// A small file system mounted on dir/mnt while it lives (root only):
// a 64 KiB tmpfs, or a 1 MiB ext2 image on a loop device, whose files
// cannot reserve space (no fallocate). error() says why there is none.
class ScratchFs {
 public:
  ScratchFs(const std::string& dir, Fs kind) : path_(dir + "/mnt") {
    if (::mkdir(path_.c_str(), 0755) != 0) {
      error_ = "cannot make " + path_;
    } else if (kind == Fs::kTmpfs) {
      if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=64k,mode=0755") !=
          0) {
        error_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      }
    } else {
      const std::string image = dir + "/ext2.img";
      if (::truncate((WriteText(image, ""), image).c_str(), 1 << 20) != 0 ||
          std::system(
              ("mkfs.ext2 -q -F -m 0 -b 1024 " + image + " >/dev/null 2>&1")
                  .c_str()) != 0) {
        error_ = "mkfs.ext2 cannot make an ext2 image here";
      } else if (std::system(("mount -o loop " + image + " " + path_ +
                              " >/dev/null 2>&1")
                                 .c_str()) != 0) {
        error_ = "cannot mount an ext2 image through a loop device here";
      }
    }
    mounted_ = error_.empty();
  }
  ~ScratchFs() {
    if (mounted_ && ::umount2(path_.c_str(), 0) != 0) {
      ::umount2(path_.c_str(), MNT_DETACH);
    }
  }
  ScratchFs(const ScratchFs&) = delete;
  ScratchFs& operator=(const ScratchFs&) = delete;

  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  std::string error_;
  bool mounted_ = false;
};

// Takes every free block of the file system that holds dir.
void Fill(const std::string& dir) {
  int fd =
      ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'f');
  for (size_t n = block.size(); n > 0; n /= 2) {
    while (::write(fd, block.data(), n) > 0) {
    }
  }
  ::fsync(fd);
  ::close(fd);
}

struct InPlaceCase {
  const char* name;
  Fs fs;
  size_t old_size;
  bool sparse;  // the old content is one hole
  bool full;    // no free block left
  size_t new_size;
  rlim_t limit;        // the file-size limit, 0 for none
  const char* reason;  // of the refusal, or null: written
};

void PrintTo(const InPlaceCase& c, std::ostream* os) { *os << c.name; }

class InPlaceWriteTest : public ::testing::TestWithParam<InPlaceCase> {};

// A file written in place (its directory takes no new name) keeps its old
// bytes unless the new ones are sure to fit: a failure of the write must
// not cost the old signature.
TEST_P(InPlaceWriteTest, OldBytesStayUnlessTheNewOnesFit) {
  const InPlaceCase& c = GetParam();
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  std::string dir = tmp.path();
  std::optional<ScratchFs> fs;
  if (c.fs != Fs::kTempDir) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    fs.emplace(tmp.path(), c.fs);
    if (!fs->error().empty()) GTEST_SKIP() << fs->error();
    dir = fs->path();
  }
  const std::string path = dir + "/a.iso_sign";
  const std::string old(c.old_size, c.sparse ? '\0' : 'o');
  WriteText(path, c.sparse ? "" : old);
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.old_size)), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  if (c.full) Fill(dir);
  const std::vector<std::string> entries = Entries(dir);
  const ino_t inode = InodeOf(path);
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  }

  const std::string data(c.new_size, 'n');
  const std::string message = WriteAsOtherUser(path, data, {}, c.limit);
  ::chmod(dir.c_str(), 0755);
  if (c.reason != nullptr) {
    EXPECT_EQ(message, "write " + path + ": " + c.reason);
    EXPECT_TRUE(ReadText(path) == old) << "the old bytes changed";
  } else {
    EXPECT_EQ(message, "");
    EXPECT_TRUE(ReadText(path) == data) << "not the new bytes";
  }
  EXPECT_EQ(InodeOf(path), inode);
  EXPECT_EQ(Entries(dir), entries);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InPlaceWriteTest,
    ::testing::Values(
        InPlaceCase{"FileSizeLimitBelowTheNewSize", Fs::kTempDir, 2000, false,
                    false, 4096, 1024, "file too large"},
        InPlaceCase{"TmpfsFullLarger", Fs::kTmpfs, 3000, false, true, 20000, 0,
                    "no space left on device"},
        InPlaceCase{"TmpfsFullHolesToFill", Fs::kTmpfs, 8192, true, true, 100,
                    0, "no space left on device"},
        InPlaceCase{"TmpfsFullSmaller", Fs::kTmpfs, 5000, false, true, 100, 0,
                    nullptr},
        InPlaceCase{"TmpfsLargerWithRoom", Fs::kTmpfs, 3000, false, false,
                    20000, 0, nullptr},
        InPlaceCase{"Ext2FullLarger", Fs::kExt2, 3000, false, true, 20000, 0,
                    "no space left on device"},
        InPlaceCase{"Ext2HolesWithoutFallocate", Fs::kExt2, 8192, true, false,
                    100, 0,
                    "cannot be written in place safely: its file system "
                    "cannot reserve space"},
        InPlaceCase{"Ext2FullSmaller", Fs::kExt2, 5000, false, true, 100, 0,
                    nullptr},
        InPlaceCase{"Ext2LargerWithRoom", Fs::kExt2, 3000, false, false, 20000,
                    0, nullptr}),
    [](const ::testing::TestParamInfo<InPlaceCase>& info) {
      return std::string(info.param.name);
    });

// The entry name of an open directory, written as the trust command writes
// its files: new ones 0644, signals held back, never in place.
Status WriteEntry(const TempDir& dir, const std::string& name,
                  const std::string& data, ReplaceOptions options) {
  Fd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  options.new_mode = 0644;
  options.in_place = false;
  options.hold_signals = true;
  return WriteEntryReplacing(fd.get(), name, dir / name, AsBytes(data),
                             options);
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(WriteEntryReplacingTest, HeldSignalEndsTheProcessOnceTheFileIsWhole) {
  TempDir dir;
  WriteText(dir / "conf", "old\n");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ReplaceOptions options;
    options.before_rename = [] { ::kill(::getpid(), SIGTERM); };
    Status s = WriteEntry(dir, "conf", "new\n", options);
    ::_exit(s.ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(ReadText(dir / "conf"), "new\n");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"conf"});
}

TEST(WriteEntryReplacingTest, AFailedRenameLeavesTheEntryAndNoTemporaryFile) {
  TempDir dir;
  ReplaceOptions options;
  // A directory takes the name while the new file is written.
  options.before_rename = [&dir] {
    std::filesystem::create_directories(dir / "busy/inside");
  };
  Status s = WriteEntry(dir, "busy", "x", options);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message().rfind("rename " + dir.path() + "/.busy.", 0), 0u)
      << s.message();
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"busy"});
  // One that is there from the start is refused before anything is made.
  EXPECT_EQ(WriteEntry(dir, "busy", "x", {}).message(),
            "open " + dir / "busy" + ": is a directory");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"busy"});
}

TEST(WriteEntryReplacingTest, ModesOfNewAndReplacedFiles) {
  TempDir dir;
  ASSERT_TRUE(WriteEntry(dir, "new", "a", {}).ok());
  EXPECT_EQ(ModeOf(dir / "new"), 0644u);

  WriteText(dir / "kept", "a");
  ASSERT_EQ(::chmod((dir / "kept").c_str(), 0600), 0);
  ASSERT_TRUE(WriteEntry(dir, "kept", "b", {}).ok());
  EXPECT_EQ(ReadText(dir / "kept"), "b");
  EXPECT_EQ(ModeOf(dir / "kept"), 0600u);

  WriteText(dir / "set", "a");
  ASSERT_EQ(::chmod((dir / "set").c_str(), 0600), 0);
  ASSERT_TRUE(WriteEntry(dir, "set", "b", {.keep_mode = false}).ok());
  EXPECT_EQ(ModeOf(dir / "set"), 0644u);

  // A link at the name is refused: the caller reached the entry itself.
  ASSERT_EQ(::symlink("set", (dir / "link").c_str()), 0);
  EXPECT_EQ(WriteEntry(dir, "link", "c", {}).message(),
            "open " + dir / "link" + ": not a regular file");
  EXPECT_EQ(ReadText(dir / "set"), "b");
}

}  // namespace
}  // namespace tolvex

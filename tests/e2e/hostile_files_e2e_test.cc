// End-to-end tests of the tool among hostile or unusual files: what the
// signature path may be and where a signature goes, what -f, -s and --conf
// may be, and how large the last two may grow. Most cases need root (to
// make device nodes, act as another user, set file flags) and are skipped
// with a message otherwise.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "expected_output.h"
#include "run_tool.h"
#include "service_process.h"
#include "signing_pki.h"

namespace tolvex::e2e {
namespace {

constexpr char kAppId[] = "e2e-app";
constexpr char kSecret[] = "e2e-secret-5b21e0c7aa";
constexpr uid_t kNobody = 65534;

struct stat LStat(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) st.st_mode = 0;
  return st;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool IsSignature(const std::string& text) {
  return text.starts_with("-----BEGIN PKCS7-----\n") &&
         text.ends_with("-----END PKCS7-----\n");
}

// A run without the proxy variables that may take at most 30 s.
RunOptions NoProxyBounded() {
  RunOptions o = NoProxy();
  o.timeout_seconds = 30;
  return o;
}

// Sets fs.protected_symlinks to 0 while it lives, where it can, and puts
// back what was there. Tests that use it end in
// WithoutKernelLinkProtection, a name for which ctest runs them one at a
// time.
class KernelLinkProtectionOff {
 public:
  KernelLinkProtectionOff() {
    old_ = ReadFile(kSetting);
    if (!old_.empty()) set_ = Write("0\n");
  }
  ~KernelLinkProtectionOff() {
    if (set_) Write(old_);
  }
  KernelLinkProtectionOff(const KernelLinkProtectionOff&) = delete;
  KernelLinkProtectionOff& operator=(const KernelLinkProtectionOff&) = delete;

 private:
  static constexpr char kSetting[] = "/proc/sys/fs/protected_symlinks";
  static bool Write(const std::string& value) {
    int fd = open(kSetting, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, value.data(), value.size()) ==
              static_cast<ssize_t>(value.size());
    close(fd);
    return ok;
  }

  std::string old_;
  bool set_ = false;
};

// A 1 MiB ext2 file system (1 KiB blocks, none reserved for root) on a loop
// device, mounted on dir while it lives; root only. error() says why there
// is none.
class Ext2Mount {
 public:
  Ext2Mount(const std::string& image, const std::string& dir) : dir_(dir) {
    RunResult r = e2e::Run(
        "/bin/sh", {"-c",
                    "truncate -s 1M \"$0\" && mkfs.ext2 -q -F -m 0 -b 1024 "
                    "\"$0\" && mount -o loop \"$0\" \"$1\"",
                    image, dir});
    if (r.status != 0) error_ = "cannot mount an ext2 image here: " + r.err;
  }
  ~Ext2Mount() {
    if (error_.empty() && umount2(dir_.c_str(), 0) != 0) {
      umount2(dir_.c_str(), MNT_DETACH);
    }
  }
  Ext2Mount(const Ext2Mount&) = delete;
  Ext2Mount& operator=(const Ext2Mount&) = delete;
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  std::string error_;
};

// Takes every free block of the file system that holds dir.
void Fill(const std::string& dir) {
  int fd =
      open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'f');
  for (size_t n = block.size(); n > 0; n /= 2) {
    while (write(fd, block.data(), n) > 0) {
    }
  }
  fsync(fd);
  close(fd);
}

class HostileFilesE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new SigningPki(TrustDir()); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    dir_ = MakeTempDir();
    WriteFile(dir_ + "/service.yaml", pki_->ServiceYaml(kAppId, kSecret));
  }

  void Start(const std::vector<std::string>& extra = {}) {
    service_ =
        std::make_unique<ServiceProcess>(dir_ + "/service.yaml", dir_, extra);
    conf_ = dir_ + "/client.yaml";
    WriteFile(conf_,
              "host: http://127.0.0.1:" + std::to_string(service_->port()) +
                  "\ncert: \"" + SigningPki::kRsaCert + "\"\nappid: " + kAppId +
                  "\nsecret: " + kSecret + "\n");
  }

  // A 1000-byte file to sign at path.
  std::string MakeData(const std::string& path) {
    data_ = Patterned(1000);
    WriteFile(path, data_);
    return path;
  }

  RunResult Sign(const std::string& file) {
    return RunTool({"-f", file, "--conf", conf_}, NoProxyBounded());
  }

  // The command that runs what follows it as user 65534, or nothing where
  // that cannot be done here (not root, no setpriv, the tool out of that
  // user's reach).
  static std::vector<std::string> AsNobody() {
    const std::vector<std::string> as = {"/usr/bin/setpriv", "--reuid=65534",
                                         "--regid=65534", "--clear-groups"};
    if (geteuid() != 0 || access(as[0].c_str(), X_OK) != 0) return {};
    std::vector<std::string> probe(as.begin() + 1, as.end());
    probe.insert(probe.end(), {"/bin/sh", "-c", "test -x \"$0\"",
                               std::string(TOLVEX_TOOL_PATH)});
    if (e2e::Run(as[0], probe).status != 0) return {};
    return as;
  }

  // Runs command, then the tool with args.
  static RunResult RunToolAfter(std::vector<std::string> command,
                                const std::vector<std::string>& args) {
    const std::string program = command.front();
    command.erase(command.begin());
    command.push_back(TOLVEX_TOOL_PATH);
    command.insert(command.end(), args.begin(), args.end());
    return e2e::Run(program, command, NoProxyBounded());
  }

  // What a signing run of file prints when it ends with message.
  std::string FailedOut(const std::string& file, const std::string& message) {
    return FailedRunOut(file, data_, message);
  }
  std::string SucceededOut(const std::string& file) {
    return DigestLines(file, Sha256(data_), data_.size()) + kProgressLines +
           "all time: T\n";
  }

  static SigningPki* pki_;
  std::string dir_;
  std::string conf_;
  std::string data_;
  std::unique_ptr<ServiceProcess> service_;
};

SigningPki* HostileFilesE2eTest::pki_ = nullptr;

// Where the signature of FILE goes, by what FILE_sign is. Each row has a
// directory of its own; prepare makes FILE_sign there and check looks at
// the outcome.
TEST_F(HostileFilesE2eTest, SignatureFileByWhatItsPathIs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for device nodes and owners";
  Start();
  struct Case {
    const char* what;
    std::function<void(const std::string& dir, const std::string& sign)>
        prepare;
    // "" for success, else the message of the failed run.
    std::function<std::string(const std::string& sign)> message;
    std::function<void(const std::string& dir, const std::string& sign)> check;
  };
  auto ok = [](const std::string&) { return std::string(); };
  auto not_regular = [](const std::string& sign) {
    return "open " + sign + ": not a regular file";
  };
  const Case cases[] = {
      {"absent: created with 0666 less the mask", [](auto&, auto&) {}, ok,
       [](auto&, auto& sign) {
         EXPECT_TRUE(IsSignature(ReadFile(sign)));
         EXPECT_EQ(LStat(sign).st_mode & 07777, 0640u);
       }},
      {"regular file of another owner: replaced, mode and owner kept",
       [](auto&, auto& sign) {
         WriteFile(sign, "earlier");
         ASSERT_EQ(chmod(sign.c_str(), 0604), 0);
         ASSERT_EQ(chown(sign.c_str(), kNobody, kNobody), 0);
       },
       ok,
       [](auto&, auto& sign) {
         EXPECT_TRUE(IsSignature(ReadFile(sign)));
         struct stat st = LStat(sign);
         EXPECT_EQ(st.st_mode & 07777, 0604u);
         EXPECT_EQ(st.st_uid, kNobody);
         EXPECT_EQ(st.st_gid, kNobody);
       }},
      {"link whose target has .. after a linked directory: the kernel's "
       "resolution is written",
       [](auto& dir, auto& sign) {
         std::filesystem::create_directories(dir + "/x/y");
         ASSERT_EQ(symlink("x/y", (dir + "/sub").c_str()), 0);
         WriteFile(dir + "/x/t", "earlier");
         WriteFile(dir + "/t", "decoy");
         ASSERT_EQ(symlink("sub/../t", sign.c_str()), 0);
       },
       ok,
       [](auto& dir, auto& sign) {
         EXPECT_TRUE(IsSignature(ReadFile(dir + "/x/t")));
         EXPECT_EQ(Entries(dir + "/x"), (std::vector<std::string>{"t", "y"}));
         EXPECT_EQ(ReadFile(dir + "/t"), "decoy");
         EXPECT_TRUE(S_ISLNK(LStat(sign).st_mode));
       }},
      {"dangling link: its target is created",
       [](auto& dir, auto& sign) {
         std::filesystem::create_directories(dir + "/store");
         ASSERT_EQ(symlink("store/new.sig", sign.c_str()), 0);
       },
       ok,
       [](auto& dir, auto& sign) {
         EXPECT_TRUE(IsSignature(ReadFile(dir + "/store/new.sig")));
         EXPECT_TRUE(S_ISLNK(LStat(sign).st_mode));
         EXPECT_EQ(Entries(dir + "/store"),
                   std::vector<std::string>{"new.sig"});
       }},
      {"link to a device node: refused, the node stays",
       [](auto& dir, auto& sign) {
         ASSERT_EQ(
             mknod((dir + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
         ASSERT_EQ(symlink("null", sign.c_str()), 0);
       },
       not_regular,
       [](auto& dir, auto&) {
         EXPECT_TRUE(S_ISCHR(LStat(dir + "/null").st_mode));
       }},
      {"device node: refused",
       [](auto&, auto& sign) {
         ASSERT_EQ(mknod(sign.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
       },
       not_regular,
       [](auto&, auto& sign) { EXPECT_TRUE(S_ISCHR(LStat(sign).st_mode)); }},
      {"FIFO: refused without waiting for a reader",
       [](auto&, auto& sign) { ASSERT_EQ(mkfifo(sign.c_str(), 0666), 0); },
       not_regular,
       [](auto&, auto& sign) { EXPECT_TRUE(S_ISFIFO(LStat(sign).st_mode)); }},
      {"link to a FIFO: refused",
       [](auto& dir, auto& sign) {
         ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0666), 0);
         ASSERT_EQ(symlink("fifo", sign.c_str()), 0);
       },
       not_regular,
       [](auto& dir, auto&) {
         EXPECT_TRUE(S_ISFIFO(LStat(dir + "/fifo").st_mode));
       }},
      {"socket: refused",
       [](auto&, auto& sign) {
         int s = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         ASSERT_LT(sign.size(), sizeof addr.sun_path);
         std::strcpy(addr.sun_path, sign.c_str());
         ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         close(s);
       },
       not_regular,
       [](auto&, auto& sign) { EXPECT_TRUE(S_ISSOCK(LStat(sign).st_mode)); }},
      {"directory: refused",
       [](auto&, auto& sign) { ASSERT_EQ(mkdir(sign.c_str(), 0755), 0); },
       [](const std::string& sign) {
         return "open " + sign + ": is a directory";
       },
       [](auto&, auto& sign) { EXPECT_TRUE(S_ISDIR(LStat(sign).st_mode)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = MakeTempDir();
    const std::string file = MakeData(dir + "/a.iso");
    const std::string sign = file + "_sign";
    c.prepare(dir, sign);
    std::vector<std::string> before = Entries(dir);
    mode_t old_mask = umask(027);
    RunResult r = Sign(file);
    umask(old_mask);
    const std::string message = c.message(sign);
    if (message.empty()) {
      EXPECT_EQ(Timeless(r.out), SucceededOut(file));
      EXPECT_EQ(r.status, 0);
      if (std::find(before.begin(), before.end(), "a.iso_sign") ==
          before.end()) {
        before.push_back("a.iso_sign");
        std::sort(before.begin(), before.end());
      }
    } else {
      EXPECT_EQ(r.out, FailedOut(file, message));
      EXPECT_EQ(r.status, 255);
    }
    c.check(dir, sign);
    // Nothing else is left behind.
    EXPECT_EQ(Entries(dir), before);
  }
}

// Where the file's directory refuses new names or renames while the file
// itself may be written, the file is written in place, as a plain open
// would; where only the name is long, it is still replaced atomically.
TEST_F(HostileFilesE2eTest, DirectoriesThatRefuseARenameGetAnInPlaceWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set file flags";
  Start();
  {
    SCOPED_TRACE("append-only directory");
    const std::string dir = MakeTempDir() + "/append-only";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string file = MakeData(dir + "/a.iso");
    WriteFile(file + "_sign", std::string(5000, 'o'));
    const ino_t inode = LStat(file + "_sign").st_ino;
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 ||
        (flags |= FS_APPEND_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags)) != 0) {
      close(fd);
      GTEST_SKIP() << "the file system of " << dir
                   << " takes no append-only flag";
    }
    RunResult r = Sign(file);
    flags &= ~FS_APPEND_FL;
    ioctl(fd, FS_IOC_SETFLAGS, &flags);
    close(fd);
    EXPECT_EQ(Timeless(r.out), SucceededOut(file));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(IsSignature(ReadFile(file + "_sign")));
    EXPECT_EQ(LStat(file + "_sign").st_ino, inode);
    EXPECT_EQ(Entries(dir), (std::vector<std::string>{"a.iso", "a.iso_sign"}));
  }
  {
    SCOPED_TRACE("longest name");
    const std::string dir = MakeTempDir();
    const std::string file = MakeData(dir + "/" + std::string(250, 'n'));
    WriteFile(file + "_sign", "earlier");
    const ino_t inode = LStat(file + "_sign").st_ino;
    RunResult r = Sign(file);
    EXPECT_EQ(Timeless(r.out), SucceededOut(file));
    EXPECT_TRUE(IsSignature(ReadFile(file + "_sign")));
    EXPECT_NE(LStat(file + "_sign").st_ino, inode);
    EXPECT_EQ(Entries(dir).size(), 2u);
  }
}

TEST_F(HostileFilesE2eTest, UnwritableDirectoryGetsAnInPlaceWriteByItsUser) {
  const std::vector<std::string> as_nobody = AsNobody();
  if (as_nobody.empty()) {
    GTEST_SKIP() << "needs root and setpriv to run the tool as user 65534";
  }
  Start();
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(conf_.c_str(), 0644), 0);
  const std::string dir = dir_ + "/locked";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const std::string file = MakeData(dir + "/a.iso");
  WriteFile(file + "_sign", "earlier");
  ASSERT_EQ(chmod((file + "_sign").c_str(), 0666), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
  const ino_t inode = LStat(file + "_sign").st_ino;

  RunResult r = RunToolAfter(as_nobody, {"-f", file, "--conf", conf_});
  EXPECT_EQ(Timeless(r.out), SucceededOut(file)) << r.err;
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(IsSignature(ReadFile(file + "_sign")));
  EXPECT_EQ(LStat(file + "_sign").st_ino, inode);
  EXPECT_EQ(LStat(file + "_sign").st_uid, 0u);
  EXPECT_EQ(Entries(dir), (std::vector<std::string>{"a.iso", "a.iso_sign"}));
  chmod(dir.c_str(), 0755);
}

// Where the kernel would follow any link (fs.protected_symlinks=0), the
// tool itself follows none of another user's links in a sticky,
// world-writable directory: root's signature cannot be aimed at a file
// only root may write, nor created in a directory only root may write.
TEST_F(HostileFilesE2eTest,
       UsersLinkInAStickyDirectoryWithoutKernelLinkProtection) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  KernelLinkProtectionOff off;
  Start();
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const std::string secret_dir = dir_ + "/root-only";
  ASSERT_EQ(mkdir(secret_dir.c_str(), 0700), 0);
  const std::string secret = secret_dir + "/file";
  WriteFile(secret, "root only");
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  const std::string sticky = dir_ + "/sticky";
  ASSERT_EQ(mkdir(sticky.c_str(), 0755), 0);
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  for (const std::string& target : {secret, secret_dir + "/new"}) {
    SCOPED_TRACE(target);
    const std::string file = MakeData(sticky + "/x.iso");
    const std::string sign = file + "_sign";
    ASSERT_EQ(symlink(target.c_str(), sign.c_str()), 0);
    ASSERT_EQ(lchown(sign.c_str(), kNobody, kNobody), 0);

    RunResult r = Sign(file);
    EXPECT_EQ(r.out, FailedOut(file, "open " + sign +
                                         ": refusing to follow a symbolic "
                                         "link owned by another user in a "
                                         "sticky world-writable directory"));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(ReadFile(secret), "root only");
    EXPECT_EQ(Entries(secret_dir), std::vector<std::string>{"file"});
    EXPECT_TRUE(S_ISLNK(LStat(sign).st_mode));
    EXPECT_EQ(Entries(sticky),
              (std::vector<std::string>{"x.iso", "x.iso_sign"}));
    ASSERT_EQ(unlink(sign.c_str()), 0);
  }
}

// Where the signature file can only be written in place (its directory
// takes no new name from the user running the tool), a write that cannot
// complete fails before an old byte changes: the earlier signature still
// verifies.
TEST_F(HostileFilesE2eTest, InPlaceWriteThatCannotCompleteKeepsTheOldOne) {
  const std::vector<std::string> as_nobody = AsNobody();
  if (as_nobody.empty()) {
    GTEST_SKIP() << "needs root and setpriv to run the tool as user 65534";
  }
  Start();
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(conf_.c_str(), 0644), 0);
  // The earlier signature is an SM2 one, smaller than the RSA one that
  // replaces it.
  const std::string sm2_conf = dir_ + "/sm2.yaml";
  WriteFile(sm2_conf,
            std::regex_replace(
                ReadFile(conf_), std::regex("cert: .*"),
                std::string("cert: \"") + SigningPki::kSm2Cert + "\""));
  struct Case {
    const char* what;
    bool ext2_full;     // on a full ext2 file system, else a plain directory
    const char* limit;  // a prlimit option, or null
    const char* reason;
  } const cases[] = {
      {"a file-size limit below the new size", false, "--fsize=1024",
       "file too large"},
      {"no space left on the device", true, nullptr, "no space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = MakeTempDir();
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    std::unique_ptr<Ext2Mount> mount;
    if (c.ext2_full) {
      mount = std::make_unique<Ext2Mount>(MakeTempDir() + "/ext2.img", dir);
      if (!mount->error().empty()) GTEST_SKIP() << mount->error();
    }
    const std::string file = MakeData(dir + "/a.iso");
    const std::string sign = file + "_sign";
    ASSERT_EQ(
        RunTool({"-f", file, "--conf", sm2_conf}, NoProxyBounded()).status, 0);
    const std::string earlier = ReadFile(sign);
    ASSERT_TRUE(IsSignature(earlier));
    ASSERT_EQ(chmod(sign.c_str(), 0666), 0);
    if (c.ext2_full) Fill(dir);
    const std::vector<std::string> before = Entries(dir);

    std::vector<std::string> command = as_nobody;
    if (c.limit != nullptr) {
      if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit";
      command.insert(command.begin(), {"/usr/bin/prlimit", c.limit});
    }
    RunResult r = RunToolAfter(command, {"-f", file, "--conf", conf_});
    EXPECT_EQ(r.out, FailedOut(file, "write " + sign + ": " + c.reason))
        << r.err;
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(ReadFile(sign), earlier);
    EXPECT_EQ(Entries(dir), before);
    EXPECT_EQ(RunTool({"-f", file, "-s", sign}, NoProxyBounded()).status, 0);
  }
}

// -f must be a regular file (signing) or a regular file or block device
// (verifying); anything else is refused at once, a FIFO without blocking. A
// directory opens and fails at its first read, with the messages it always
// gave.
TEST_F(HostileFilesE2eTest, FileToSignOrVerifyThatIsNoFileIsRefused) {
  Start();
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string sig = dir_ + "/any.sig";
  WriteFile(sig, "not read");
  const struct {
    std::string path;
    std::string signing, verifying;
  } cases[] = {
      {fifo, "open " + fifo + ": not a regular file\n",
       "open " + fifo + ": not a regular file or block device\n"},
      {"/dev/zero", "open /dev/zero: not a regular file\n",
       "open /dev/zero: not a regular file or block device\n"},
      {dir_, "read " + dir_ + ": is a directory\n", "failed to sha256 file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RunResult r = Sign(c.path);
    EXPECT_EQ(r.out, c.signing);
    EXPECT_EQ(r.status, 255);
    r = RunTool({"-f", c.path, "-s", sig}, NoProxyBounded());
    EXPECT_EQ(r.out, c.verifying);
    EXPECT_EQ(r.status, 255);
  }
  EXPECT_FALSE(std::filesystem::exists(fifo + "_sign"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "_sign"));
  EXPECT_EQ(service_->Log(), "");  // no request was made
}

// A block device is verified by its content, sized by the device; it is
// not signed, since its signature would be written next to the device node.
TEST_F(HostileFilesE2eTest, BlockDeviceIsVerifiedButNotSigned) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a loop device";
  Start();
  const std::string image = MakeTempDir() + "/image.iso";
  const std::string content = Patterned(5 << 20);
  WriteFile(image, content);
  RunResult attach = e2e::Run(
      "/bin/sh", {"-c", "losetup --find --show --read-only \"$0\"", image});
  if (attach.status != 0 || !attach.out.starts_with("/dev/loop")) {
    GTEST_SKIP() << "no loop device on this machine: " << attach.err;
  }
  const std::string device = attach.out.substr(0, attach.out.size() - 1);
  struct Detach {
    std::string device;
    ~Detach() { e2e::Run("/bin/sh", {"-c", "losetup -d \"$0\"", device}); }
  } detach{device};

  RunResult r = RunTool({"-f", image, "--conf", conf_}, NoProxyBounded());
  ASSERT_EQ(r.status, 0) << r.out;
  r = RunTool({"-f", device, "-s", image + "_sign"}, NoProxyBounded());
  EXPECT_EQ(Timeless(r.out), "chunkTime:  T\n" +
                                 DigestLines(device, ChunkSha256(content),
                                             content.size(), "[digestChunk]:") +
                                 "verify time: T\nall time: T\n");
  EXPECT_EQ(r.status, 0);

  r = RunTool({"-f", device, "--conf", conf_}, NoProxyBounded());
  EXPECT_EQ(r.out, "sign " + device +
                       ": a block device can be verified but not "
                       "signed\n");
  EXPECT_EQ(r.status, 255);
  EXPECT_FALSE(std::filesystem::exists(device + "_sign"));
}

// The configuration file is read up to 64 KiB and the signature file up to
// 64 MiB; anything larger, or endless, is refused.
TEST_F(HostileFilesE2eTest, ConfigurationAndSignatureFilesOverTheirLimits) {
  const std::string file = MakeData(dir_ + "/a.iso");
  const std::string big_conf = dir_ + "/big.yaml";
  WriteFile(big_conf, "host: x\n" + std::string(64 << 10, '#') + "\n");
  for (const std::string& conf : {big_conf, std::string("/dev/zero")}) {
    RunResult r = RunTool({"-f", file, "--conf", conf, "-s", file + "_sign"});
    EXPECT_EQ(r.out, "configuration file " + conf + " is larger than 64 KiB\n");
    EXPECT_EQ(r.status, 255);
  }

  const std::string big_sig = dir_ + "/big.sig";
  {
    WriteFile(big_sig, "");
    ASSERT_EQ(truncate(big_sig.c_str(), (64 << 20) + 1), 0);  // sparse
  }
  for (const std::string& sig : {big_sig, std::string("/dev/zero")}) {
    RunResult r = RunTool({"-f", file, "-s", sig});
    EXPECT_EQ(r.out, DigestLines(file, Sha256(data_), data_.size()) +
                         "signature file " + sig + " is larger than 64 MiB\n");
    EXPECT_EQ(r.status, 255);
  }
}

}  // namespace
}  // namespace tolvex::e2e

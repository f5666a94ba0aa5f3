#include "base/replace_file.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file.h"

namespace tolvex {
namespace {

// Opening for writing neither creates nor truncates, so that what the path
// reaches can be looked at first; O_NONBLOCK keeps a FIFO from waiting for
// a reader.
constexpr int kOpenForWriting = O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The kernel's own bound on the links followed for one path.
constexpr int kMaxLinks = 40;
// Resolve's answer for a link it does not follow; no errno has this value.
constexpr int kOthersLink = -1;
constexpr char kOthersLinkReason[] =
    "refusing to follow a symbolic link owned by another user in a sticky "
    "world-writable directory";
constexpr char kNotInPlace[] = "cannot be written in place safely: ";

// File systems that write every changed block anew (btrfs, bcachefs, ZFS):
// overwriting a file there needs free space whatever was reserved for it.
constexpr uint32_t kCopyOnWriteMagics[] = {BTRFS_SUPER_MAGIC, 0xca451a4e,
                                           0x2fc12fc1};

int OpenAt(int dir, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The temporary file in the making, for the signal handler.
volatile sig_atomic_t g_temp_armed = 0;
int g_temp_dir = -1;
char g_temp_name[NAME_MAX + 1];

void RemoveTempAndResignal(int sig) {
  if (g_temp_armed) (void)::unlinkat(g_temp_dir, g_temp_name, 0);
  // Delivered again once the handler returns, now with its default action,
  // so that the process ends with the status the signal gives.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

sigset_t CleanupSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kCleanupSignals) sigaddset(&set, sig);
  return set;
}

// Holds the cleanup signals back on this thread while it lives.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set = CleanupSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t old_;
};

// While it lives, a cleanup signal removes the armed temporary file and then
// ends the process as its default action does. A signal the process
// ignores (as under nohup) stays ignored.
class CleanupOnSignals {
 public:
  CleanupOnSignals() {
    struct sigaction handler {};
    handler.sa_handler = RemoveTempAndResignal;
    handler.sa_mask = CleanupSignalSet();
    for (size_t i = 0; i < std::size(kCleanupSignals); ++i) {
      if (::sigaction(kCleanupSignals[i], nullptr, &old_[i]) != 0) continue;
      if (!(old_[i].sa_flags & SA_SIGINFO) && old_[i].sa_handler == SIG_IGN) {
        continue;
      }
      installed_[i] = ::sigaction(kCleanupSignals[i], &handler, nullptr) == 0;
    }
  }
  ~CleanupOnSignals() {
    for (size_t i = 0; i < std::size(kCleanupSignals); ++i) {
      if (installed_[i]) ::sigaction(kCleanupSignals[i], &old_[i], nullptr);
    }
  }
  CleanupOnSignals(const CleanupOnSignals&) = delete;
  CleanupOnSignals& operator=(const CleanupOnSignals&) = delete;

 private:
  struct sigaction old_[std::size(kCleanupSignals)]{};
  bool installed_[std::size(kCleanupSignals)] = {};
};

std::string RandomSuffix() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) !=
      static_cast<ssize_t>(sizeof bytes)) {
    // Names need only differ, not be secret: O_EXCL and link() never
    // take over a name that exists.
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    static unsigned counter = 0;
    uint64_t seed = static_cast<uint64_t>(now.tv_nsec) ^
                    (static_cast<uint64_t>(::getpid()) << 20) ^ ++counter;
    for (unsigned char& b : bytes) {
      b = static_cast<unsigned char>(seed);
      seed = seed * 6364136223846793005u + 1442695040888963407u;
      b ^= static_cast<unsigned char>(seed >> 56);
    }
  }
  std::string out;
  for (unsigned char b : bytes) out.push_back(kAlphabet[b % 62]);
  return out;
}

// A fresh name ".NAME.XXXXXX" beside NAME in dir_fd; a long NAME is
// shortened so that the temporary name still fits.
std::string TempName(int dir_fd, const std::string& name) {
  long name_max = ::fpathconf(dir_fd, _PC_NAME_MAX);
  if (name_max <= 0 || name_max > NAME_MAX) name_max = NAME_MAX;
  const size_t keep =
      std::min(name.size(), static_cast<size_t>(std::max(name_max - 8, 1L)));
  return "." + name.substr(0, keep) + "." + RandomSuffix();
}

enum class Step { kNone, kLink, kClose, kRename };

// The new file beside the file NAME it is to replace. Unnamed (O_TMPFILE)
// until it is complete where the file system allows, so that nothing is
// left behind whatever ends the process; else ".NAME.XXXXXX" from the
// start. A name it has is removed unless it was renamed into place, and the
// signal handler knows it meanwhile.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { Discard(); }

  // Creates it in the directory dir_fd; 0 or the errno of the creation.
  int Create(int dir_fd, const std::string& target, bool unnamed) {
    dir_fd_ = dir_fd;
    unnamed_ = unnamed;
    if (unnamed) {
      int fd = OpenAt(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
      if (fd < 0) return errno;
      fd_.reset(fd);
      return 0;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string temp = TempName(dir_fd, target);
      SignalsHeld held;  // created and known to the handler as one step
      int fd = OpenAt(
          dir_fd, temp.c_str(),
          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
          0600);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        return errno;
      }
      fd_.reset(fd);
      Arm(temp);
      return 0;
    }
    return EEXIST;
  }

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }

  // Gives it the name target in the same directory and closes it. A named
  // one is renamed over target. An unnamed one is linked as target when
  // nothing is there, else linked under a temporary name and renamed over
  // it (link() cannot replace a name), so that a name other than target
  // exists only for the length of one rename. On failure, the step that
  // failed and its errno; a temporary name given stays until Discard().
  Step Commit(const std::string& target, int* err) {
    SignalsHeld held;  // the name given, renamed and forgotten as one step
    if (unnamed_) {
      // Through /proc, which needs no privilege, unlike AT_EMPTY_PATH.
      const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
      if (::linkat(AT_FDCWD, self.c_str(), dir_fd_, target.c_str(),
                   AT_SYMLINK_FOLLOW) == 0) {
        return Close(err);
      }
      *err = errno;
      for (int attempt = 0; attempt < 100 && *err == EEXIST; ++attempt) {
        const std::string temp = TempName(dir_fd_, target);
        if (::linkat(AT_FDCWD, self.c_str(), dir_fd_, temp.c_str(),
                     AT_SYMLINK_FOLLOW) == 0) {
          Arm(temp);
          *err = 0;
        } else {
          *err = errno;
        }
      }
      if (*err != 0) return Step::kLink;
    } else if (Step failed = Close(err); failed != Step::kNone) {
      return failed;
    }
    if (::renameat(dir_fd_, name_.c_str(), dir_fd_, target.c_str()) != 0) {
      *err = errno;
      return Step::kRename;
    }
    g_temp_armed = 0;
    name_.clear();
    return unnamed_ ? Close(err) : Step::kNone;
  }

  void Discard() {
    if (name_.empty()) return;
    SignalsHeld held;
    (void)::unlinkat(dir_fd_, name_.c_str(), 0);
    g_temp_armed = 0;
    name_.clear();
  }

 private:
  Step Close(int* err) {
    if (fd_.Close() == 0) return Step::kNone;
    *err = errno;
    return Step::kClose;
  }

  // With the cleanup signals held.
  void Arm(const std::string& temp) {
    name_ = temp;
    std::memcpy(g_temp_name, temp.c_str(), temp.size() + 1);
    g_temp_dir = dir_fd_;
    g_temp_armed = 1;
  }

  Fd fd_;
  int dir_fd_ = -1;
  bool unnamed_ = false;
  std::string name_;
};

int Fallocate(int fd, int mode, off_t offset, off_t length) {
  int rc;
  do {
    rc = ::fallocate(fd, mode, offset, length);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

// The process's file-creation mask.
mode_t CurrentUmask() {
  // /proc tells the mask without changing it; umask() can only read it by
  // setting it, which another thread creating a file at that moment would
  // notice.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Umask:", 0) == 0) {
      return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    }
  }
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

Status Refuse(const std::string& path, mode_t mode) {
  if (S_ISDIR(mode)) return PathError("open", path, EISDIR);
  return Error("open " + path + ": not a regular file");
}

// Whether size bytes pass the soft file-size limit: writing there raises
// SIGXFSZ, which ends the process halfway through the write.
bool BeyondFileSizeLimit(size_t size) {
  struct rlimit limit;
  return ::getrlimit(RLIMIT_FSIZE, &limit) == 0 &&
         limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur;
}

// What a path reaches once every link on the way is followed: the
// directory holding the final name (O_PATH), that name, and what is there.
struct Reached {
  Fd dir;
  std::string name;
  bool exists = false;
  struct stat st {};
  bool through_link = false;
};

// Queues the components of a path, the first one at the back; a trailing
// slash asks for a directory, as "." would.
void QueueComponents(std::string_view path, std::vector<std::string>& queue) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = std::min(path.find('/', start), path.size());
    if (slash > start) parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  if (!path.empty() && path.back() == '/') parts.emplace_back(".");
  queue.insert(queue.end(), parts.rbegin(), parts.rend());
}

// A link in a sticky, world-writable directory is followed only when it is
// the directory owner's or the running user's, whatever fs.protected_symlinks
// says: another user's link there could aim a privileged write anywhere.
bool MayFollow(int dir_fd, uid_t link_owner) {
  struct stat dir;
  if (::fstat(dir_fd, &dir) != 0) return false;
  constexpr mode_t kShared = S_ISVTX | S_IWOTH;
  if ((dir.st_mode & kShared) != kShared) return true;
  return link_owner == dir.st_uid || link_owner == ::geteuid();
}

bool OnProcfs(int fd) {
  struct statfs fs;
  return ::fstatfs(fd, &fs) == 0 &&
         static_cast<uint32_t>(fs.f_type) == PROC_SUPER_MAGIC;
}

// Walks path one component at a time, holding each directory open, so that
// every link met, at the end or on the way, is looked at before it is
// followed and nothing can be swapped in between. 0, an errno as opening
// would give it, or kOthersLink.
int Resolve(const std::string& path, Reached& out) {
  if (path.empty()) return ENOENT;
  std::vector<std::string> queue;
  QueueComponents(path, queue);
  Fd dir(OpenAt(AT_FDCWD, path[0] == '/' ? "/" : ".",
                O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return errno;
  int links = 0;
  while (true) {
    if (queue.empty()) return EISDIR;  // "/" or a link to it
    const std::string name = std::move(queue.back());
    queue.pop_back();
    const bool last = queue.empty();
    if (name == "." || name == "..") {
      if (last) return EISDIR;
      if (name == "..") {
        int up = OpenAt(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (up < 0) return errno;
        dir.reset(up);
      }
      continue;
    }
    if (!last) {
      // O_DIRECTORY also mounts an automounted directory on the way.
      int sub = OpenAt(dir.get(), name.c_str(),
                       O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        dir.reset(sub);
        continue;
      }
      if (errno != ENOTDIR) return errno;
    }
    Fd node(OpenAt(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (node.get() < 0) {
      if (last && errno == ENOENT) {
        out.dir = std::move(dir);
        out.name = name;
        return 0;
      }
      return errno;
    }
    if (::fstat(node.get(), &st) != 0) return errno;
    if (!S_ISLNK(st.st_mode)) {
      if (!last) {
        if (!S_ISDIR(st.st_mode)) return ENOTDIR;
        dir = std::move(node);
        continue;
      }
      out.dir = std::move(dir);
      out.name = name;
      out.exists = true;
      out.st = st;
      return 0;
    }
    if (++links > kMaxLinks) return ELOOP;
    if (!MayFollow(dir.get(), st.st_uid)) return kOthersLink;
    out.through_link = true;
    if (!last && OnProcfs(dir.get())) {
      // /proc's links (/proc/self/cwd, .../fd/N) lead to what a process
      // holds, not to a path; only the kernel can follow them.
      int sub =
          OpenAt(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (sub < 0) return errno;
      dir.reset(sub);
      continue;
    }
    // Read from the link that was looked at, not from its name again.
    char target[PATH_MAX];
    ssize_t n = ::readlinkat(node.get(), "", target, sizeof target);
    if (n < 0) return errno;
    if (n == 0) return ENOENT;
    if (static_cast<size_t>(n) == sizeof target) return ENAMETOOLONG;
    QueueComponents(std::string_view(target, static_cast<size_t>(n)), queue);
    if (target[0] == '/') {
      int root = OpenAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (root < 0) return errno;
      dir.reset(root);
    }
  }
}

// The directory a file was reached in, as messages show it: as the path
// names it, or where /proc says the links led.
std::string DirectoryName(int dir_fd, const std::string& path,
                          bool through_link) {
  if (through_link) {
    char buf[PATH_MAX];
    const std::string self = "/proc/self/fd/" + std::to_string(dir_fd);
    ssize_t n = ::readlink(self.c_str(), buf, sizeof buf);
    if (n > 0 && static_cast<size_t>(n) < sizeof buf && buf[0] == '/') {
      return std::string(buf, static_cast<size_t>(n));
    }
  }
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The directory reached, opened for reading so that it can be synced and
// asked for its flags; without read permission it stays as it is, which is
// enough to create and rename in it by name.
int ReadableDirectory(Fd& dir) {
  int fd = OpenAt(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) dir.reset(fd);
  return dir.get();
}

// An append-only or immutable directory lets no entry be replaced, and an
// append-only one would not even let a failed temporary file be removed.
bool ForbidsRenames(int dir_fd) {
  int flags = 0;
  if (::ioctl(dir_fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
  return (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

// Errors of creating the temporary file or renaming it that a plain open of
// the file itself would not meet: the file is then written in place.
bool WritableInPlaceAfter(int err) {
  return err == EACCES || err == EPERM || err == EROFS || err == ENAMETOOLONG ||
         err == EBUSY;
}

struct Outcome {
  Status status;
  bool in_place = false;     // the directory refused: write in place instead
  bool retry_named = false;  // no unnamed file here: a named one instead
};

// Writes data to a new file in dir_fd and renames it over name; path is
// for messages. old is the file replaced, or null for a new one.
Outcome WriteThroughTemp(int dir_fd, const std::string& name,
                         const std::string& path, bool through_link,
                         ByteView data, mode_t mode, const struct stat* old,
                         const ReplaceOptions& options, bool unnamed) {
  TempFile temp;
  if (int err = temp.Create(dir_fd, name, unnamed); err != 0) {
    // File systems without O_TMPFILE refuse it (EOPNOTSUPP, on old kernels
    // EISDIR or EINVAL); a named file then tells what else is wrong.
    if (unnamed) return {OkStatus(), false, true};
    if (options.in_place && WritableInPlaceAfter(err)) {
      return {OkStatus(), true};
    }
    return {PathError("open", path, err)};
  }
  if (int err = WriteAll(temp.fd(), data, 0); err != 0) {
    return {PathError("write", path, err)};
  }
  if (old != nullptr &&
      (old->st_uid != ::geteuid() || old->st_gid != ::getegid())) {
    // Only a privileged run can give the file back to its owner; anyone
    // else replaces it with a file of their own, as a rename always does.
    (void)!::fchown(temp.fd(), old->st_uid, old->st_gid);
  }
  // After fchown, which clears set-user-ID and set-group-ID bits.
  if (::fchmod(temp.fd(), mode) != 0) return {PathError("chmod", path, errno)};
  if (::fsync(temp.fd()) != 0) return {PathError("sync", path, errno)};
  if (options.before_rename) options.before_rename();
  int err = 0;
  switch (temp.Commit(name, &err)) {
    case Step::kNone:
      break;
    case Step::kLink:
      // Without /proc, or where link protections refuse the file a name.
      return {OkStatus(), false, true};
    case Step::kClose:
      return {PathError("close", path, err)};
    case Step::kRename:
      // A sticky directory lets only the owner replace a file that others
      // may still write; a mount point cannot be renamed over at all.
      if (old != nullptr && options.in_place && WritableInPlaceAfter(err)) {
        return {OkStatus(), true};
      }
      return {PathError("rename",
                        DirectoryName(dir_fd, path, through_link) + "/" +
                            temp.name() + " " + path,
                        err)};
  }
  // The rename itself is durable only once the directory is synced; a file
  // system that cannot sync directories still has the complete file.
  (void)::fsync(dir_fd);
  return {};
}

Outcome ReplaceThroughTemp(int dir_fd, const std::string& name,
                           const std::string& path, bool through_link,
                           ByteView data, mode_t mode, const struct stat* old,
                           const ReplaceOptions& options) {
  CleanupOnSignals cleanup;
  if (!options.named_temporary) {
    Outcome o = WriteThroughTemp(dir_fd, name, path, through_link, data, mode,
                                 old, options, /*unnamed=*/true);
    if (!o.retry_named) return o;
  }
  return WriteThroughTemp(dir_fd, name, path, through_link, data, mode, old,
                          options, /*unnamed=*/false);
}

bool CopiesOnWrite(const struct statfs& fs) {
  const uint32_t type = static_cast<uint32_t>(fs.f_type);
  return std::find(std::begin(kCopyOnWriteMagics), std::end(kCopyOnWriteMagics),
                   type) != std::end(kCopyOnWriteMagics);
}

// Makes sure that writing new_size bytes over the old_size bytes of the
// file open on fd cannot fail for want of space: until this succeeds no old
// byte has changed. Where that cannot be made sure, the write is refused.
Status ReserveInPlace(const std::string& path, int fd, off_t old_size,
                      off_t new_size) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return PathError("write", path, errno);
  if (CopiesOnWrite(fs)) {
    return Error("write " + path + ": " + kNotInPlace +
                 "its file system copies on write");
  }
  // Blocks shared with a copy (a reflink) would be copied when written;
  // file systems that share none refuse or ignore this.
  if (int err = Fallocate(fd, FALLOC_FL_UNSHARE_RANGE | FALLOC_FL_KEEP_SIZE, 0,
                          std::min(old_size, new_size));
      err != 0 && err != EOPNOTSUPP && err != EINVAL && err != ENOSYS) {
    return PathError("write", path, err);
  }
  // Allocates what the new content needs, holes of the old file included,
  // without changing its size.
  int err = Fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, new_size);
  if (err == 0) return OkStatus();
  if (err != EOPNOTSUPP && err != ENOSYS) return PathError("write", path, err);
  // Without fallocate: ext2 and ext3 files overwrite their blocks in place,
  // so that once the file is as long as the new content, and has no holes,
  // writing it needs no space. The part past the old end is written first
  // and taken back if that fails.
  if (static_cast<uint32_t>(fs.f_type) != EXT4_SUPER_MAGIC ||
      ::lseek(fd, 0, SEEK_HOLE) < old_size) {
    return Error("write " + path + ": " + kNotInPlace +
                 "its file system cannot reserve space");
  }
  return OkStatus();
}

// Writes data over the file open on fd, reserving the space first, and
// closes it.
Status WriteInPlace(const std::string& path, Fd& fd, ByteView data) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return PathError("stat", path, errno);
  const off_t old_size = st.st_size;
  const off_t new_size = static_cast<off_t>(data.size());
  {
    // A signal meanwhile ends the process after the write, not halfway.
    SignalsHeld held;
    if (old_size > 0 && new_size > 0) {
      if (Status s = ReserveInPlace(path, fd.get(), old_size, new_size);
          !s.ok()) {
        return s;
      }
    } else if (new_size > 0) {
      // Nothing to lose; still, a full disk fails before anything is
      // written where that can be known.
      int err = Fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, new_size);
      if (err == ENOSPC || err == EDQUOT || err == EFBIG) {
        return PathError("write", path, err);
      }
    }
    if (new_size > old_size && old_size > 0) {
      // Past the old end first: a failure there is taken back whole.
      int err = WriteAll(fd.get(), data.subspan(static_cast<size_t>(old_size)),
                         old_size);
      if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
      if (err != 0) {
        (void)!::ftruncate(fd.get(), old_size);
        (void)::fsync(fd.get());
        return PathError("write", path, err);
      }
      data = data.first(static_cast<size_t>(old_size));
    }
    if (int err = WriteAll(fd.get(), data, 0); err != 0) {
      return PathError("write", path, err);
    }
    if (new_size < old_size && ::ftruncate(fd.get(), new_size) != 0) {
      return PathError("truncate", path, errno);
    }
    if (::fsync(fd.get()) != 0) return PathError("sync", path, errno);
  }
  if (fd.Close() != 0) return PathError("close", path, errno);
  return OkStatus();
}

// The regular file open on fd, reached as at describes it, gets data:
// replaced when its directory allows, else written in place when options
// allow it.
Status ReplaceExisting(const std::string& path, Reached& at, Fd& fd,
                       const struct stat& st, ByteView data,
                       const ReplaceOptions& options) {
  const int dir = ReadableDirectory(at.dir);
  struct stat there;
  // Replaced only when the name still holds the very file that was
  // opened; anything else there is written through the open file.
  const bool same =
      ::fstatat(dir, at.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
      there.st_dev == st.st_dev && there.st_ino == st.st_ino;
  const bool renames = !ForbidsRenames(dir);
  if (same && renames) {
    const mode_t mode = options.keep_mode || !options.new_mode
                            ? st.st_mode & 07777
                            : *options.new_mode;
    Outcome o = ReplaceThroughTemp(dir, at.name, path, at.through_link, data,
                                   mode, &st, options);
    if (!o.in_place) return o.status;
  }
  if (!options.in_place) {
    return PathError(renames ? "open" : "rename", path,
                     renames ? EAGAIN : EPERM);
  }
  return WriteInPlace(path, fd, data);
}

// at names nothing yet: a new file, of options.new_mode or 0666 less the
// file-creation mask.
Status CreateNew(const std::string& path, Reached& at, ByteView data,
                 const ReplaceOptions& options) {
  const int dir = ReadableDirectory(at.dir);
  const mode_t mode =
      options.new_mode ? *options.new_mode : 0666 & ~CurrentUmask();
  if (!ForbidsRenames(dir)) {
    Outcome o = ReplaceThroughTemp(dir, at.name, path, at.through_link, data,
                                   mode, nullptr, options);
    if (!o.in_place) return o.status;
  } else if (!options.in_place) {
    return PathError("rename", path, EPERM);
  }
  // As a plain open would: created under its own name and written there.
  Fd fd(OpenAt(dir, at.name.c_str(),
               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
               mode));
  if (fd.get() < 0) return PathError("open", path, errno);
  return WriteInPlace(path, fd, data);
}

// Writes data at the entry that at describes; resolve walks the path to it
// again (a link or nothing may have taken its place meanwhile).
Status WriteReached(const std::string& path, ByteView data,
                    const ReplaceOptions& options,
                    const std::function<int(Reached&)>& resolve) {
  for (int attempt = 1;; ++attempt) {
    Reached at;
    if (int err = resolve(at); err != 0) {
      if (err == kOthersLink) {
        return Error("open " + path + ": " + kOthersLinkReason);
      }
      return PathError("open", path, err);
    }
    if (!at.exists) return CreateNew(path, at, data, options);
    // Looked at before it is opened: opening a device may act on it.
    if (!S_ISREG(at.st.st_mode)) return Refuse(path, at.st.st_mode);
    Fd fd(OpenAt(at.dir.get(), at.name.c_str(), kOpenForWriting | O_NOFOLLOW));
    if (fd.get() < 0) {
      // Replaced by a link or removed since it was looked at: the path is
      // walked again.
      if ((errno == ELOOP || errno == ENOENT) && attempt < 3) continue;
      return PathError("open", path, errno);
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return PathError("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return Refuse(path, st.st_mode);
    return ReplaceExisting(path, at, fd, st, data, options);
  }
}

Status Write(const std::string& path, ByteView data,
             const ReplaceOptions& options,
             const std::function<int(Reached&)>& resolve) {
  if (BeyondFileSizeLimit(data.size())) return PathError("write", path, EFBIG);
  if (!options.hold_signals) return WriteReached(path, data, options, resolve);
  SignalsHeld held;
  return WriteReached(path, data, options, resolve);
}

}  // namespace

Status WriteFileReplacing(const std::string& path, ByteView data,
                          const ReplaceOptions& options) {
  return Write(path, data, options,
               [&path](Reached& at) { return Resolve(path, at); });
}

Status WriteEntryReplacing(int dir_fd, const std::string& name,
                           const std::string& path, ByteView data,
                           const ReplaceOptions& options) {
  return Write(path, data, options, [&](Reached& at) {
    at.dir.reset(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    if (!at.dir.valid()) return errno;
    at.name = name;
    if (::fstatat(dir_fd, name.c_str(), &at.st, AT_SYMLINK_NOFOLLOW) == 0) {
      at.exists = true;
    } else if (errno != ENOENT) {
      return errno;
    }
    return 0;
  });
}

}  // namespace tolvex

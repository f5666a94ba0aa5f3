#include "trust/root.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

#include "base/file.h"
#include "base/replace_file.h"

namespace tolvex::trust {
namespace {

// As the kernel allows in one path lookup.
constexpr int kMaxLinks = 40;

// The components of path, without empty ones and ".".
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(i, end - i);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    i = end + 1;
  }
  return parts;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string path;
  for (const std::string& p : parts) path += "/" + p;
  return path.empty() ? "/" : path;
}

// The target of the link name in dir: 1 and the target, 0 when the entry is
// no link or does not exist, -1 with errno on another failure.
int ReadLinkAt(int dir, const std::string& name, std::string* target) {
  char buf[PATH_MAX];
  ssize_t n = ::readlinkat(dir, name.c_str(), buf, sizeof buf);
  if (n < 0) return errno == EINVAL || errno == ENOENT ? 0 : -1;
  if (static_cast<size_t>(n) == sizeof buf) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (n == 0) {
    errno = ENOENT;
    return -1;
  }
  target->assign(buf, static_cast<size_t>(n));
  return 1;
}

int OpenInRoot(int root, const std::string& path, int flags, mode_t mode) {
  std::string relative = path;
  relative.erase(0, relative.find_first_not_of('/'));
  if (relative.empty()) relative = ".";
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  long fd;
  int tries = 0;
  // EAGAIN: a rename elsewhere raced with a ".."; the kernel asks to retry.
  do {
    fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN) && ++tries < 100);
  return static_cast<int>(fd);
}

// What RESOLVE_IN_ROOT does, for kernels that refuse openat2: every
// component is opened with O_NOFOLLOW below descriptors held here, a link
// is read and its target walked in its place (from the root when
// absolute), and ".." goes back to the directory it came from, never above
// the root. The kernel follows no link and no ".." of its own, so a
// component that turns into a link meanwhile fails instead of leading out.
int WalkInRoot(int root, const std::string& path, int flags, mode_t mode) {
  std::vector<std::string> split = Split(path);
  std::deque<std::string> todo(split.begin(), split.end());
  std::vector<Fd> below;  // the directories walked into, innermost last
  auto current = [&] { return below.empty() ? root : below.back().get(); };
  int links = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part == "..") {
      if (!below.empty()) below.pop_back();
      continue;
    }
    const bool last = todo.empty();
    if (!last || (flags & O_NOFOLLOW) == 0) {
      std::string target;
      int link = ReadLinkAt(current(), part, &target);
      if (link < 0) return -1;
      if (link > 0) {
        if (++links > kMaxLinks) {
          errno = ELOOP;
          return -1;
        }
        if (target[0] == '/') below.clear();
        std::vector<std::string> parts = Split(target);
        todo.insert(todo.begin(), parts.begin(), parts.end());
        continue;
      }
    }
    if (last) {
      return ::openat(current(), part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC,
                      mode);
    }
    int fd = ::openat(current(), part.c_str(),
                      O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    below.emplace_back(fd);
  }
  // The path ends at a directory already open (the root, or after "..").
  return ::openat(current(), ".", flags | O_CLOEXEC, mode);
}

}  // namespace

Status WriteAtPlace(const Place& place, std::string_view data, bool keep_mode) {
  return WriteEntryReplacing(place.dir.get(), place.name, place.shown,
                             AsBytes(data),
                             {.new_mode = 0644,
                              .keep_mode = keep_mode,
                              .in_place = false,
                              .hold_signals = true});
}

Status RemoveFileSynced(const Place& place) {
  if (::unlinkat(place.dir.get(), place.name.c_str(), 0) != 0) {
    return PathError("remove", place.shown, errno);
  }
  ::fsync(place.dir.get());
  return OkStatus();
}

StatusOr<RootDir> RootDir::Open(const std::string& root) {
  return OpenWith(root, false);
}

StatusOr<RootDir> RootDir::OpenWalkingForTesting(const std::string& root) {
  return OpenWith(root, true);
}

StatusOr<RootDir> RootDir::OpenWith(const std::string& root, bool walk) {
  RootDir dir;
  dir.root_ = root;
  if (root.empty()) return dir;
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("open", root, errno);
  dir.fd_ = Fd(fd);
  dir.walking_ = walk;
  if (!walk) {
    Fd probe(OpenInRoot(fd, ".", O_PATH | O_DIRECTORY, 0));
    if (!probe.valid() && (errno == ENOSYS || errno == EPERM ||
                           errno == EINVAL || errno == E2BIG)) {
      dir.walking_ = true;
    }
  }
  return dir;
}

int RootDir::OpenAt(const std::string& path, int flags, mode_t mode) const {
  if (root_.empty()) return ::open(path.c_str(), flags | O_CLOEXEC, mode);
  return walking_ ? WalkInRoot(fd_.get(), path, flags, mode)
                  : OpenInRoot(fd_.get(), path, flags, mode);
}

std::string RootDir::Shown(const std::string& path) const {
  return root_ + path;
}

StatusOr<Place> RootDir::Locate(const std::string& path) const {
  std::string current = path;
  for (int links = 0; links <= kMaxLinks; ++links) {
    std::vector<std::string> parts = Split(current);
    if (parts.empty() || parts.back() == "..") {
      return PathError("resolve", Shown(path), EISDIR);
    }
    std::string name = std::move(parts.back());
    parts.pop_back();
    const std::string parent = Join(parts);
    int fd = OpenAt(parent, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return PathError("open", Shown(parent), errno);
    Fd dir(fd);
    std::string target;
    int link = ReadLinkAt(dir.get(), name, &target);
    if (link < 0) return PathError("resolve", Shown(current), errno);
    if (link == 0) {
      std::string shown = Shown((parent == "/" ? "" : parent) + "/" + name);
      return Place{std::move(dir), std::move(name), std::move(shown)};
    }
    current = target[0] == '/' ? target : parent + "/" + target;
  }
  return PathError("resolve", Shown(path), ELOOP);
}

int RootDir::MakeDirs(const std::string& path, mode_t mode) const {
  std::string done = "/";
  for (const std::string& part : Split(path)) {
    const std::string next = (done == "/" ? "" : done) + "/" + part;
    if (Fd there(OpenAt(next, O_PATH | O_DIRECTORY)); there.valid()) {
      done = next;
      continue;
    }
    if (errno != ENOENT) return errno;
    Fd parent(OpenAt(done, O_PATH | O_DIRECTORY));
    if (!parent.valid()) return errno;
    if (::mkdirat(parent.get(), part.c_str(), mode) == 0) {
      // Readable by every user that verifies, whatever the mask.
      Fd made(::openat(parent.get(), part.c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (made.valid()) ::fchmod(made.get(), mode);
    } else if (errno != EEXIST) {
      return errno;
    }
    done = next;
  }
  Fd made(OpenAt(path, O_PATH | O_DIRECTORY));
  return made.valid() ? 0 : errno;
}

}  // namespace tolvex::trust

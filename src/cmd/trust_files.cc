/*
 * Replaces and removes files through rename and unlink, then syncs the directory.
 * WriteFileAtomically writes a hidden temporary beside the target, then sets its mode and, when
 * given, its owner. It then syncs and closes the temporary and renames it over the path.
 * RemoveFileSynced unlinks the path and syncs its directory.
 */
#include "cmd/trust_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/file.h"

namespace tolvex::cmd {
namespace {

// "a" gives ".", "/a" gives "/", and "x/y/a" gives "x/y".
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Best effort: the rename is done; a directory that cannot be synced (some
// file systems refuse) does not undo it.
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Status WriteAll(int fd, std::string_view data, const std::string& name) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("write", name, errno);
    done += static_cast<size_t>(n);
  }
  return OkStatus();
}

}  // namespace

Status WriteFileAtomically(const std::string& path, std::string_view data,
                           mode_t mode, std::optional<FileOwner> owner) {
  const std::string dir = DirOf(path);
  // Without a slash rfind returns npos, and npos + 1 wraps to 0, so the whole path becomes the
  // base.
  const std::string base = path.substr(path.rfind('/') + 1);
  // The root directory adds no doubled slash: "/a" gets the temporary "/.a.XXXXXX".
  std::string temp = (dir == "/" ? "" : dir) + "/." + base + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return PathError("create", temp, errno);
  Status s = WriteAll(fd, data, temp);
  if (s.ok() && ::fchmod(fd, mode) != 0) s = PathError("chmod", temp, errno);
  // EPERM is tolerated: an unprivileged run cannot give the file away and keeps it as its own.
  if (s.ok() && owner && ::fchown(fd, owner->uid, owner->gid) != 0 &&
      errno != EPERM) {
    s = PathError("chown", temp, errno);
  }
  if (s.ok() && ::fsync(fd) != 0) s = PathError("sync", temp, errno);
  // The descriptor is closed on every path; a close error is reported only when no earlier step
  // failed.
  if (::close(fd) != 0 && s.ok()) s = PathError("close", temp, errno);
  if (s.ok() && ::rename(temp.c_str(), path.c_str()) != 0) {
    s = Error("rename " + temp + " " + path + ": " + SystemReason(errno));
  }
  if (!s.ok()) {
    ::unlink(temp.c_str());
    return s;
  }
  SyncDir(dir);
  return OkStatus();
}

Status RemoveFileSynced(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return PathError("remove", path, errno);
  SyncDir(DirOf(path));
  return OkStatus();
}

}  // namespace tolvex::cmd

#include "cmd/signature_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/file.h"

namespace tolvex::cmd {
namespace {

// A descriptor closed on every path out; Close() reports the close error.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Removes the temporary file unless it was renamed into place.
class TempName {
 public:
  explicit TempName(std::string path) : path_(std::move(path)) {}
  TempName(const TempName&) = delete;
  TempName& operator=(const TempName&) = delete;
  ~TempName() {
    if (!kept_) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  void Keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

}  // namespace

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

namespace {

// The file that writing to path reaches: symbolic links are followed (at
// most 40, as the kernel does) so that a link keeps pointing to the new
// signature instead of being replaced by it. A dangling link gives its
// target, which is then created.
std::string FollowLinks(std::string path) {
  namespace fs = std::filesystem;
  for (int i = 0; i < 40; ++i) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
    fs::path link = fs::read_symlink(path, ec);
    if (ec) return path;
    path =
        link.is_absolute()
            ? link.string()
            : (fs::path(path).parent_path() / link).lexically_normal().string();
  }
  return path;
}

}  // namespace

Status WriteFileReplacing(const std::string& path, ByteView data) {
  const std::string target = FollowLinks(path);
  // A file already there must be one that could be opened for writing, so
  // that a read-only signature file, a directory or a loop of links is
  // refused as opening the path would refuse it; its mode then carries over
  // to the replacement.
  struct stat existing;
  bool exists = ::stat(target.c_str(), &existing) == 0;
  if (!exists && errno != ENOENT) return PathError("open", path, errno);
  if (exists) {
    int probe =
        ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (probe < 0) return PathError("open", path, errno);
    ::close(probe);
  }
  const mode_t mode =
      exists ? existing.st_mode & 07777 : 0666 & ~CurrentUmask();

  const std::filesystem::path where(target);
  const std::string dir =
      where.has_parent_path() ? where.parent_path().string() : ".";
  std::string tmpl = (std::filesystem::path(dir) /
                      ("." + where.filename().string() + ".XXXXXX"))
                         .string();

  int raw = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (raw < 0) return PathError("open", path, errno);
  OwnedFd fd(raw);
  TempName temp(tmpl);

  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  if (exists &&
      (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid())) {
    // Only a privileged run can give the file back to its owner; anyone
    // else replaces it with a file of their own, as a rename always does.
    (void)!::fchown(fd.get(), existing.st_uid, existing.st_gid);
  }
  if (::fchmod(fd.get(), mode) != 0) return PathError("chmod", path, errno);
  if (::fsync(fd.get()) != 0) return PathError("sync", path, errno);
  if (fd.Close() != 0) return PathError("close", path, errno);
  if (::rename(temp.path().c_str(), target.c_str()) != 0) {
    return PathError("rename", temp.path() + " " + path, errno);
  }
  temp.Keep();
  // The rename itself is durable only once the directory is synced; a file
  // system that cannot sync directories still has the complete file.
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
  return OkStatus();
}

}  // namespace tolvex::cmd

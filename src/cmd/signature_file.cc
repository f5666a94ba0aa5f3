#include "cmd/signature_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

Status WriteFileReplacing(const std::string& path, ByteView data) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmpl = dir + "/." + name + ".XXXXXX";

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
  if (::fchmod(fd.get(), 0666 & ~CurrentUmask()) != 0) {
    return PathError("chmod", path, errno);
  }
  if (::fsync(fd.get()) != 0) return PathError("sync", path, errno);
  if (fd.Close() != 0) return PathError("close", path, errno);
  if (::rename(temp.path().c_str(), path.c_str()) != 0) {
    return PathError("rename", temp.path() + " " + path, errno);
  }
  temp.Keep();
  return OkStatus();
}

}  // namespace tolvex::cmd

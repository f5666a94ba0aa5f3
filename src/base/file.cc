#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/page_buffer.h"

namespace tolvex {

std::string SystemReason(int err) {
  std::string reason = std::strerror(err);
  // The C library capitalises its reasons; the tool prints them lower case.
  if (!reason.empty()) {
    reason[0] =
        static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return reason;
}

Status PathError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + SystemReason(err));
}

File::File(File&& other) noexcept
    : fd_(other.fd_), name_(std::move(other.name_)) {
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    name_ = std::move(other.name_);
    other.fd_ = -1;
  }
  return *this;
}

File::~File() { Close(); }

void File::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

StatusOr<File> File::Open(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PathError("open", path, errno);
  File f;
  f.fd_ = fd;
  f.name_ = path;
  return f;
}

File File::Adopt(int fd, std::string name) {
  File f;
  f.fd_ = fd;
  f.name_ = std::move(name);
  return f;
}

StatusOr<int64_t> File::Size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return PathError("stat", name_, errno);
  return static_cast<int64_t>(st.st_size);
}

StatusOr<size_t> File::Read(uint8_t* buf, size_t n) {
  while (true) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return PathError("read", name_, errno);
  }
}

StatusOr<size_t> File::ReadFull(uint8_t* buf, size_t n) {
  size_t total = 0;
  while (total < n) {
    StatusOr<size_t> got = Read(buf + total, n - total);
    if (!got.ok()) return got.status();
    if (*got == 0) break;
    total += *got;
  }
  return total;
}

Status File::Seek(int64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return PathError("seek", name_, errno);
  }
  return OkStatus();
}

StatusOr<Bytes> ReadWholeFile(const std::string& path) {
  StatusOr<File> f = File::Open(path);
  if (!f.ok()) return f.status();
  Bytes out;
  uint8_t buf[65536];
  while (true) {
    StatusOr<size_t> got = f->Read(buf, sizeof buf);
    if (!got.ok()) return got.status();
    if (*got == 0) break;
    out.insert(out.end(), buf, buf + *got);
  }
  return out;
}

StatusOr<Bytes> ReadFileAtMost(const std::string& path, size_t limit,
                               const std::string& too_large) {
  StatusOr<File> f = File::Open(path);
  if (!f.ok()) return f.status();
  Bytes out;
  struct stat st;
  if (::fstat(f->fd(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<uint64_t>(st.st_size) > limit) return Error(too_large);
    out.reserve(static_cast<size_t>(st.st_size) + 1);
    // A signature file may be tens of MiB; in 4 KiB pages its first touch
    // costs more than reading it.
    AdviseHugePages(out.data(), out.capacity());
  }
  // A file may grow after its size was taken, and a pipe or device tells
  // none: whatever it is, no more than limit + 1 bytes are read, into a
  // buffer that never grows beyond that.
  const size_t step = 65536;
  while (out.size() <= limit) {
    const size_t want = std::min(step, limit + 1 - out.size());
    const size_t at = out.size();
    if (out.capacity() < at + want) {
      out.reserve(std::min(std::max(2 * out.capacity(), at + want), limit + 1));
    }
    out.resize(at + want);
    StatusOr<size_t> got = f->Read(out.data() + at, want);
    if (!got.ok()) return got.status();
    out.resize(at + *got);
    if (*got == 0) return out;
  }
  return Error(too_large);
}

}  // namespace tolvex

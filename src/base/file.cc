#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/page_buffer.h"

namespace tolvex {
namespace {

// The first reads of a file that tells no size (a pipe, a device) take up
// to this much; the buffer doubles from there.
constexpr size_t kFirstRead = 64 << 10;

int OpenRetrying(const std::string& path, const BoundedRead& how, int flags) {
  int fd;
  do {
    fd = how.open ? how.open(flags) : ::open(path.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

std::string SystemReason(int err) {
  std::string reason = std::strerror(err);
  // The C library capitalises its reasons; the tool prints them lower case.
  if (!reason.empty()) {
    reason[0] =
        static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return reason;
}

Status SystemError(int err) {
  return Error(err == ENOENT ? StatusCode::kNotFound : StatusCode::kFailed,
               SystemReason(err));
}

Status PathError(const std::string& op, const std::string& path, int err) {
  Status reason = SystemError(err);
  return Error(reason.code(), op + " " + path + ": " + reason.message());
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int Fd::Close() {
  int rc = ::close(fd_);
  fd_ = -1;
  return rc;
}

StatusOr<File> File::Open(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PathError("open", path, errno);
  return Adopt(fd, path);
}

File File::Adopt(int fd, std::string name) {
  File f;
  f.fd_.reset(fd);
  f.name_ = std::move(name);
  return f;
}

StatusOr<int64_t> File::Size() const {
  struct stat st;
  if (::fstat(fd(), &st) != 0) return PathError("stat", name_, errno);
  return static_cast<int64_t>(st.st_size);
}

StatusOr<size_t> File::Read(uint8_t* buf, size_t n) {
  while (true) {
    ssize_t got = ::read(fd(), buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return PathError("read", name_, errno);
  }
}

int WriteAll(int fd, ByteView data, int64_t offset) {
  size_t done = 0;
  while (done < data.size()) {
    const uint8_t* from = data.data() + done;
    const size_t left = data.size() - done;
    ssize_t n =
        offset >= 0
            ? ::pwrite(fd, from, left,
                       static_cast<off_t>(offset) + static_cast<off_t>(done))
            : ::write(fd, from, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

StatusOr<Bytes> ReadFileBounded(const std::string& path, size_t limit,
                                const BoundedRead& how) {
  auto fail = [&how](ReadFailure::Kind kind, std::string reason, Status error) {
    if (how.failure != nullptr) *how.failure = {kind, std::move(reason)};
    return error;
  };
  auto unreadable = [&](const char* op, int err) {
    return fail(ReadFailure::Kind::kUnreadable, SystemReason(err),
                PathError(op, path, err));
  };
  auto not_regular = [&] {
    return fail(ReadFailure::Kind::kNotRegular, "not a regular file",
                Error(path + ": not a regular file"));
  };
  auto too_large = [&] {
    std::string reason = "larger than " + std::to_string(limit) + " bytes";
    Status error =
        Error(how.too_large.empty() ? path + ": " + reason : how.too_large);
    return fail(ReadFailure::Kind::kTooLarge, std::move(reason), error);
  };

  struct stat st;
  if (how.regular_only) {
    // A first look through the links keeps the open away from device
    // nodes, whose open alone may act (a tape rewinds, a modem line rings).
    Fd look(OpenRetrying(path, how, O_PATH));
    if (!look.valid() || ::fstat(look.get(), &st) != 0) {
      return unreadable("stat", errno);
    }
    if (!S_ISREG(st.st_mode)) return not_regular();
    if (static_cast<uint64_t>(st.st_size) > limit) return too_large();
  }
  // The entry may have been replaced since; what counts is what was opened.
  Fd fd(OpenRetrying(
      path, how,
      how.regular_only ? O_RDONLY | O_NONBLOCK | O_NOCTTY : O_RDONLY));
  if (!fd.valid()) return unreadable("open", errno);
  Bytes out;
  if (::fstat(fd.get(), &st) != 0) {
    if (how.regular_only) return unreadable("stat", errno);
  } else {
    if (how.regular_only && !S_ISREG(st.st_mode)) return not_regular();
    if (S_ISREG(st.st_mode)) {
      if (static_cast<uint64_t>(st.st_size) > limit) return too_large();
      // One byte more than the size tells a file that grew.
      out.reserve(static_cast<size_t>(st.st_size) + 1);
      // A signature file may be tens of MiB; in 4 KiB pages its first touch
      // costs more than reading it.
      AdviseHugePages(out.data(), out.capacity());
    }
  }
  // A file may grow after its size was taken, and a pipe or device tells
  // none: whatever it is, no more than limit + 1 bytes are read, into a
  // buffer that never grows beyond that.
  while (out.size() <= limit) {
    const size_t at = out.size();
    if (out.capacity() == at) {
      out.reserve(std::min(std::max(2 * at, at + kFirstRead), limit + 1));
    }
    const size_t want = std::min(out.capacity(), limit + 1) - at;
    out.resize(at + want);
    ssize_t got = ::read(fd.get(), out.data() + at, want);
    if (got < 0) {
      const int err = errno;
      out.resize(at);
      if (err == EINTR) continue;
      return unreadable("read", err);
    }
    out.resize(at + static_cast<size_t>(got));
    if (got == 0) return out;
  }
  return too_large();
}

StatusOr<Bytes> ReadWholeFile(const std::string& path) {
  return ReadFileBounded(path, std::numeric_limits<size_t>::max() - 1);
}

}  // namespace tolvex

#ifndef TOLVEX_BASE_FILE_H_
#define TOLVEX_BASE_FILE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/bytes.h"
#include "base/status.h"

// File I/O of every unit: the owner of a descriptor, an open file, whole
// writes and bounded reads. The atomic replacement of a file is
// base/replace_file.h.
namespace tolvex {

// The system's reason for errno err in lower case, as in
// "no such file or directory".
std::string SystemReason(int err);

// The system's reason for errno err as an error: code kNotFound for ENOENT,
// kFailed otherwise.
Status SystemError(int err);

// "OP PATH: reason" for errno err, as in "open /a.iso: permission denied",
// with the code of SystemError(err).
Status PathError(const std::string& op, const std::string& path, int err);

// An owned file descriptor, closed when the object goes away or takes
// another. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and holds fd instead.
  void reset(int fd = -1);
  // Closes the descriptor now, for a caller that must know whether closing
  // failed (a write may fail only then): 0, or -1 with errno set.
  int Close();

 private:
  int fd_ = -1;
};

// An open file, owned: the descriptor is closed when the object goes away.
// Errors name the operation and the file's name as it was opened.
class File {
 public:
  File() = default;

  // Opens path read-only. Fails with "open PATH: reason".
  static StatusOr<File> Open(const std::string& path);
  // Takes ownership of the open descriptor fd; errors name the file name.
  static File Adopt(int fd, std::string name);

  bool is_open() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }

  // The size in bytes. Fails with "stat PATH: reason".
  StatusOr<int64_t> Size() const;
  // One read request of up to n bytes at the current position; 0 at the end
  // of the file. Fails with "read PATH: reason"; retries on EINTR.
  StatusOr<size_t> Read(uint8_t* buf, size_t n);
  void Close() { fd_.reset(); }

 private:
  Fd fd_;
  std::string name_;
};

// Writes all of data to fd: at offset (pwrite) when it is 0 or more, else
// at the descriptor's position. Retries after signals. 0, or the errno of
// the write that failed (EIO for one that wrote nothing).
int WriteAll(int fd, ByteView data, int64_t offset = -1);

// Why ReadFileBounded failed, for callers that sort failures: the kind, and
// the reason that its message gives after "PATH: ".
struct ReadFailure {
  enum class Kind { kUnreadable, kTooLarge, kNotRegular };
  Kind kind = Kind::kUnreadable;
  std::string reason;
};

// How ReadFileBounded reads.
struct BoundedRead {
  // Only a regular file is read: it is looked at (O_PATH, after links)
  // before it is opened, since opening a device may act on it, and opened
  // without blocking; anything else fails with "PATH: not a regular file".
  // Otherwise whatever the path names is opened and read up to the limit.
  bool regular_only = false;
  // The message for content beyond the limit; empty: "PATH: larger than N
  // bytes".
  std::string too_large;
  // Opens the file with the flags of open(2): a descriptor, or -1 with
  // errno set. Empty: open(2) on the path (with O_CLOEXEC).
  std::function<int(int flags)> open;
  // Told why the read failed.
  ReadFailure* failure = nullptr;
};

// The whole content of the file at path, of at most limit bytes, read in
// memory bounded by the limit whatever the file is: a regular file that
// says it is larger is not read at all, an endless one is read up to
// limit + 1 bytes. Fails with "stat PATH: reason" (regular_only), "open
// PATH: reason", "read PATH: reason", "PATH: not a regular file" or the
// too-large message.
StatusOr<Bytes> ReadFileBounded(const std::string& path, size_t limit,
                                const BoundedRead& how = {});

// The whole content of a file, whatever its size. Fails with the open or
// read error.
StatusOr<Bytes> ReadWholeFile(const std::string& path);

}  // namespace tolvex

#endif  // TOLVEX_BASE_FILE_H_

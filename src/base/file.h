#ifndef TOLVEX_BASE_FILE_H_
#define TOLVEX_BASE_FILE_H_

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/status.h"

namespace tolvex {

// The system's reason for errno err in lower case, as in
// "no such file or directory".
std::string SystemReason(int err);

// "OP PATH: reason" for errno err, as in "open /a.iso: permission denied".
Status PathError(const std::string& op, const std::string& path, int err);

// An open file, owned: the descriptor is closed when the object goes away.
// Errors name the operation and the file's name as it was opened.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Opens path read-only. Fails with "open PATH: reason".
  static StatusOr<File> Open(const std::string& path);
  // Takes ownership of the open descriptor fd; errors name the file name.
  static File Adopt(int fd, std::string name);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

  // The size in bytes. Fails with "stat PATH: reason".
  StatusOr<int64_t> Size() const;
  // One read request of up to n bytes at the current position; 0 at the end
  // of the file. Fails with "read PATH: reason"; retries on EINTR.
  StatusOr<size_t> Read(uint8_t* buf, size_t n);
  // Reads until n bytes or the end of the file; gives the count read.
  StatusOr<size_t> ReadFull(uint8_t* buf, size_t n);
  // Moves the position to offset from the start. Fails with
  // "seek PATH: reason".
  Status Seek(int64_t offset);
  void Close();

 private:
  int fd_ = -1;
  std::string name_;
};

// The whole content of a file. Fails with the open or read error.
StatusOr<Bytes> ReadWholeFile(const std::string& path);

// The whole content of a file of at most limit bytes, read in memory bounded
// by the limit whatever the file is (a regular file that says it is larger
// is not read at all, an endless one is read up to limit + 1 bytes). Fails
// with the open or read error, or with the message too_large.
StatusOr<Bytes> ReadFileAtMost(const std::string& path, size_t limit,
                               const std::string& too_large);

}  // namespace tolvex

#endif  // TOLVEX_BASE_FILE_H_

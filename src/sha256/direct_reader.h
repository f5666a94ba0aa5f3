#ifndef TOLVEX_SHA256_DIRECT_READER_H_
#define TOLVEX_SHA256_DIRECT_READER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/file.h"

namespace tolvex::sha256 {

// Buffers, offsets and lengths of direct reads are multiples of this. Block
// devices and file systems may ask for less (most ask for 512 bytes); one
// that asks for more refuses the reads, which the caller then makes buffered.
inline constexpr size_t kDirectAlign = 4096;

// A second descriptor of an open regular file or block device that reads
// around the page cache (O_DIRECT), reopened through /proc/self/fd so that
// it is the same inode whatever became of the path. Owns its descriptor;
// moves, never copies.
class DirectFile {
 public:
  DirectFile() = default;

  // Reopens fd for direct reads. On failure the result is not open and
  // error() gives the reason as an errno value: EINVAL where the file system
  // has no direct I/O, ENOENT without /proc, EXDEV when the reopened file is
  // another one, ENODEV for anything but a regular file or block device.
  static DirectFile Open(int fd);

  bool is_open() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  int error() const { return error_; }

 private:
  Fd fd_;
  int error_ = 0;
};

// How a ReadQueue puts reads in flight.
enum class QueueKind {
  kAuto,   // io_uring, else Linux AIO
  kUring,  // io_uring(7)
  kAio,    // Linux AIO (io_setup(2) and its calls)
};

// Reads in flight on descriptors through the kernel's asynchronous I/O, by
// system calls alone (no library), so that a disk keeps working while the
// caller hashes. io_uring comes first: a Linux AIO context costs a grace
// period of the kernel's RCU (about 30 ms here) when it is destroyed, and
// again at exit if it is not. Used by one thread at a time; the destructor
// waits for every read still in flight, so buffers must outlive the queue.
// When the kernel fails that wait (Drain gives false), reads may still be in
// flight after the queue is gone: their buffers must then never be freed.
class ReadQueue {
 public:
  struct Read {
    int fd;
    uint8_t* buf;
    size_t size;
    int64_t offset;
    uint64_t tag;  // given back with the completion
  };
  struct Completion {
    uint64_t tag;
    int64_t result;  // bytes read, or -errno
  };

  // A queue for up to depth reads in flight of the given kind; null when the
  // kernel or a sandbox refuses it (ENOSYS, EPERM from seccomp or
  // kernel.io_uring_disabled, EAGAIN past fs.aio-max-nr).
  static std::unique_ptr<ReadQueue> New(int depth,
                                        QueueKind kind = QueueKind::kAuto);
  ReadQueue(const ReadQueue&) = delete;
  ReadQueue& operator=(const ReadQueue&) = delete;
  virtual ~ReadQueue() = default;

  // Puts reads[0..n) in flight, in order, as far as the kernel takes them;
  // gives how many it took and, when fewer than n, the reason in *error
  // (an errno value). At most depth reads may be in flight. After a refusal
  // the queue may take nothing more.
  virtual int Submit(const Read* reads, int n, int* error) = 0;
  // Waits until at least min reads have completed (0: does not wait), then
  // gives up to max completions in out and their count; -1 when the kernel
  // fails the wait.
  virtual int Reap(int min, Completion* out, int max) = 0;
  // Waits for every read in flight and drops their completions, so that
  // their buffers are the caller's again; false when the kernel fails the
  // wait, and then the reads left in flight may still write into them.
  bool Drain();

  // For tests: from now on Reap and Drain fail as when the kernel fails
  // their wait, leaving the reads in flight (the destructor still awaits
  // them, so that a test leaves none behind).
  void FailWaitsForTesting() { waits_fail_ = true; }

  int in_flight() const { return in_flight_; }
  int depth() const { return depth_; }
  QueueKind kind() const { return kind_; }

 protected:
  ReadQueue(QueueKind kind, int depth) : kind_(kind), depth_(depth) {}

  const QueueKind kind_;
  const int depth_;
  int in_flight_ = 0;
  bool waits_fail_ = false;
};

}  // namespace tolvex::sha256

#endif  // TOLVEX_SHA256_DIRECT_READER_H_

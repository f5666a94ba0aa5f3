#include "sha256/direct_reader.h"

#include <fcntl.h>
#include <linux/aio_abi.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace tolvex::sha256 {

DirectFile::DirectFile(DirectFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), error_(other.error_) {}

DirectFile& DirectFile::operator=(DirectFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    error_ = other.error_;
  }
  return *this;
}

DirectFile::~DirectFile() {
  if (fd_ >= 0) ::close(fd_);
}

DirectFile DirectFile::Open(int fd) {
  DirectFile direct;
  struct stat before;
  if (::fstat(fd, &before) != 0) {
    direct.error_ = errno;
    return direct;
  }
  if (!S_ISREG(before.st_mode) && !S_ISBLK(before.st_mode)) {
    direct.error_ = ENODEV;
    return direct;
  }
  // The descriptor's link in /proc names the open inode itself, renamed or
  // unlinked as it may be; the path it was opened by may now be another file.
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  int again;
  do {
    again = ::open(link.c_str(),
                   O_RDONLY | O_DIRECT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (again < 0 && errno == EINTR);
  if (again < 0) {
    direct.error_ = errno;
    return direct;
  }
  struct stat after;
  if (::fstat(again, &after) != 0 || after.st_dev != before.st_dev ||
      after.st_ino != before.st_ino || after.st_rdev != before.st_rdev) {
    ::close(again);
    direct.error_ = EXDEV;
    return direct;
  }
  direct.fd_ = again;
  return direct;
}

std::unique_ptr<ReadQueue> ReadQueue::New(int depth) {
  if (depth <= 0) return nullptr;
  aio_context_t context = 0;
  if (::syscall(SYS_io_setup, static_cast<unsigned>(depth), &context) != 0) {
    return nullptr;
  }
  return std::unique_ptr<ReadQueue>(new ReadQueue(context, depth));
}

ReadQueue::~ReadQueue() {
  // The kernel writes into the callers' buffers until each read completes.
  Completion done[64];
  while (in_flight_ > 0) {
    if (Reap(1, done, 64) < 0) break;
  }
  (void)::syscall(SYS_io_destroy, static_cast<aio_context_t>(context_));
}

int ReadQueue::Submit(const Read* reads, int n, int* error) {
  *error = 0;
  constexpr int kBatch = 64;
  int taken = 0;
  while (taken < n) {
    if (in_flight_ >= depth_) {
      *error = EAGAIN;
      return taken;
    }
    const int batch = std::min({n - taken, kBatch, depth_ - in_flight_});
    struct iocb blocks[kBatch];
    struct iocb* pointers[kBatch];
    for (int i = 0; i < batch; ++i) {
      const Read& r = reads[taken + i];
      std::memset(&blocks[i], 0, sizeof(blocks[i]));
      blocks[i].aio_lio_opcode = IOCB_CMD_PREAD;
      blocks[i].aio_fildes = static_cast<uint32_t>(r.fd);
      blocks[i].aio_buf = reinterpret_cast<uint64_t>(r.buf);
      blocks[i].aio_nbytes = r.size;
      blocks[i].aio_offset = r.offset;
      blocks[i].aio_data = r.tag;
      pointers[i] = &blocks[i];
    }
    const long got = ::syscall(
        SYS_io_submit, static_cast<aio_context_t>(context_), batch, pointers);
    if (got < 0) {
      if (errno == EINTR) continue;
      *error = errno;
      return taken;
    }
    in_flight_ += static_cast<int>(got);
    taken += static_cast<int>(got);
    if (got < batch) {
      // The kernel took only a part: what stopped it is for the caller to
      // find by submitting the rest again, or to give up on.
      *error = EAGAIN;
      return taken;
    }
  }
  return taken;
}

int ReadQueue::Reap(int min, Completion* out, int max) {
  if (in_flight_ == 0 || max <= 0) return 0;
  constexpr int kBatch = 64;
  struct io_event events[kBatch];
  const int want = std::min({max, kBatch, in_flight_});
  min = std::min(min, want);
  struct timespec none = {0, 0};
  long got;
  do {
    got = ::syscall(SYS_io_getevents, static_cast<aio_context_t>(context_), min,
                    want, events, min > 0 ? nullptr : &none);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return -1;
  for (long i = 0; i < got; ++i) {
    out[i].tag = events[i].data;
    out[i].result = events[i].res;
  }
  in_flight_ -= static_cast<int>(got);
  return static_cast<int>(got);
}

}  // namespace tolvex::sha256

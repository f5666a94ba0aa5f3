/*
 * Reopens a descriptor for reads that bypass the page cache, and keeps such reads in flight
 * through io_uring or Linux AIO using raw system calls. DirectFile::Open checks the descriptor's
 * type, reopens it through its /proc link, and accepts the new descriptor only when device, inode
 * and rdev all match. ReadQueue::New picks a backend by kind. Submit turns Read entries into
 * kernel requests and adds them to in_flight_, and Reap turns kernel completions into Completion
 * entries and subtracts them. Drain reaps until nothing is in flight, and each destructor calls it
 * before tearing down the kernel context.
 */
#include "sha256/direct_reader.h"

#include <fcntl.h>
#include <linux/aio_abi.h>
#include <linux/io_uring.h>
#include <sys/mman.h>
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

// Every failure returns a DirectFile with no descriptor and error_ set. The first fstat is on the
// caller's descriptor, so an invalid fd reports fstat's errno unchanged (EBADF for -1).
DirectFile DirectFile::Open(int fd) {
  DirectFile direct;
  struct stat before;
  if (::fstat(fd, &before) != 0) {
    direct.error_ = errno;
    return direct;
  }
  // Directories, pipes, sockets and character devices stop here with ENODEV before any reopen is
  // tried.
  if (!S_ISREG(before.st_mode) && !S_ISBLK(before.st_mode)) {
    direct.error_ = ENODEV;
    return direct;
  }
  // The descriptor's link in /proc names the open inode itself, renamed or
  // unlinked as it may be; the path it was opened by may now be another file.
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  Fd again;
  // Only EINTR is retried; any other errno from the reopen becomes error_.
  do {
    again.reset(::open(
        link.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  } while (!again.valid() && errno == EINTR);
  if (!again.valid()) {
    direct.error_ = errno;
    return direct;
  }
  struct stat after;
  // st_rdev matters for block device nodes, where it names the device itself rather than the file
  // system holding the node.
  if (::fstat(again.get(), &after) != 0 || after.st_dev != before.st_dev ||
      after.st_ino != before.st_ino || after.st_rdev != before.st_rdev) {
    direct.error_ = EXDEV;
    return direct;
  }
  // Only a descriptor that passed every check is moved into the result, and error_ stays 0.
  direct.fd_ = std::move(again);
  return direct;
}

namespace {

// Caps requests per io_submit call and events per io_getevents or Drain pass, and sizes the stack
// arrays used there.
constexpr int kBatch = 64;

// Linux AIO: one context, reads by io_submit, completions by io_getevents.
class AioQueue final : public ReadQueue {
 public:
  // Any io_setup failure gives null, so ReadQueue::New may fall back to the other kind or report
  // that none is available.
  static std::unique_ptr<ReadQueue> New(int depth) {
    aio_context_t context = 0;
    if (::syscall(SYS_io_setup, static_cast<unsigned>(depth), &context) != 0) {
      return nullptr;
    }
    return std::unique_ptr<ReadQueue>(new AioQueue(context, depth));
  }

  // waits_fail_ is cleared first so that Drain really waits even after FailWaitsForTesting; the
  // context is destroyed only once Drain has returned.
  ~AioQueue() override {
    waits_fail_ = false;
    (void)Drain();
    (void)::syscall(SYS_io_destroy, context_);
  }

  // Submits in chunks of at most kBatch and never exceeds depth_ in flight. For example, with
  // depth 2 and n 3, the first pass takes 2 reads, the second finds the queue full, and the call
  // returns 2 with EAGAIN.
  int Submit(const Read* reads, int n, int* error) override {
    *error = 0;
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
        // Zeroing clears the flag, priority and resfd fields, which this code never sets.
        std::memset(&blocks[i], 0, sizeof(blocks[i]));
        blocks[i].aio_lio_opcode = IOCB_CMD_PREAD;
        blocks[i].aio_fildes = static_cast<uint32_t>(r.fd);
        blocks[i].aio_buf = reinterpret_cast<uint64_t>(r.buf);
        blocks[i].aio_nbytes = r.size;
        blocks[i].aio_offset = r.offset;
        blocks[i].aio_data = r.tag;
        pointers[i] = &blocks[i];
      }
      const long got = ::syscall(SYS_io_submit, context_, batch, pointers);
      if (got < 0) {
        // A failed io_submit took nothing, so the loop rebuilds and resubmits the same reads.
        if (errno == EINTR) continue;
        *error = errno;
        return taken;
      }
      // After a part only, submitting the rest tells why it stopped.
      in_flight_ += static_cast<int>(got);
      taken += static_cast<int>(got);
      // Zero taken without an error would otherwise loop forever.
      if (got == 0) {
        *error = EAGAIN;
        return taken;
      }
    }
    return taken;
  }

  // Never asks for more events than are in flight, than kBatch or than max, and lowers min to
  // match so that the wait can be met. A min of 0 passes a zero timeout, so io_getevents returns
  // at once.
  int Reap(int min, Completion* out, int max) override {
    if (waits_fail_) return -1;
    if (in_flight_ == 0 || max <= 0) return 0;
    struct io_event events[kBatch];
    const int want = std::min({max, kBatch, in_flight_});
    min = std::min(min, want);
    struct timespec none = {0, 0};
    long got;
    do {
      got = ::syscall(SYS_io_getevents, context_, min, want, events,
                      min > 0 ? nullptr : &none);
    } while (got < 0 && errno == EINTR);
    // A failed wait leaves in_flight_ unchanged, so those reads still count as outstanding.
    if (got < 0) return -1;
    for (long i = 0; i < got; ++i) {
      out[i].tag = events[i].data;
      out[i].result = events[i].res;
    }
    in_flight_ -= static_cast<int>(got);
    return static_cast<int>(got);
  }

 private:
  AioQueue(aio_context_t context, int depth)
      : ReadQueue(QueueKind::kAio, depth), context_(context) {}

  // Kernel AIO context id from io_setup; the destructor releases it with io_destroy.
  const aio_context_t context_;
};

// io_uring: a submission and a completion ring shared with the kernel, each
// index written by one side and read by the other with acquire and release.
class UringQueue final : public ReadQueue {
 public:
  // When Map fails the queue is dropped, and its destructor unmaps whatever was already mapped and
  // closes fd.
  static std::unique_ptr<ReadQueue> New(int depth) {
    struct io_uring_params params;
    std::memset(&params, 0, sizeof(params));
    // Keep submitting a batch past a request that fails; kernels before
    // 5.18 lack the flag and are asked again without it.
    params.flags = IORING_SETUP_CLAMP | IORING_SETUP_SUBMIT_ALL;
    int fd = static_cast<int>(
        ::syscall(__NR_io_uring_setup, static_cast<unsigned>(depth), &params));
    if (fd < 0 && errno == EINVAL) {
      std::memset(&params, 0, sizeof(params));
      params.flags = IORING_SETUP_CLAMP;
      fd = static_cast<int>(::syscall(__NR_io_uring_setup,
                                      static_cast<unsigned>(depth), &params));
    }
    if (fd < 0) return nullptr;
    std::unique_ptr<UringQueue> queue(new UringQueue(fd, depth));
    if (!queue->Map(params)) return nullptr;
    return queue;
  }

  // Drain runs before the rings are unmapped because Reap reads the completion ring. With a single
  // mapping, cq_map_ equals sq_map_ and is unmapped only once.
  ~UringQueue() override {
    waits_fail_ = false;
    (void)Drain();
    if (sqes_ != nullptr) ::munmap(sqes_, sqes_size_);
    if (cq_map_ != nullptr && cq_map_ != sq_map_) {
      ::munmap(cq_map_, cq_map_size_);
    }
    if (sq_map_ != nullptr) ::munmap(sq_map_, sq_map_size_);
    ::close(fd_);
  }

  // Writes entries at the submission tail, publishes them with a release store, then hands them to
  // the kernel with io_uring_enter without waiting.
  int Submit(const Read* reads, int n, int* error) override {
    *error = 0;
    if (broken_) {
      *error = EIO;
      return 0;
    }
    int taken = 0;
    while (taken < n) {
      if (in_flight_ >= depth_) {
        *error = EAGAIN;
        return taken;
      }
      // Map refuses a ring smaller than depth_, and in_flight_ plus batch stays within depth_, so
      // the slots written below are not holding entries the kernel has yet to take.
      const int batch = std::min(n - taken, depth_ - in_flight_);
      unsigned tail = Load(sq_tail_, __ATOMIC_RELAXED);
      for (int i = 0; i < batch; ++i) {
        const Read& r = reads[taken + i];
        const unsigned index = tail & sq_mask_;
        struct io_uring_sqe& sqe = sqes_[index];
        std::memset(&sqe, 0, sizeof(sqe));
        sqe.opcode = IORING_OP_READ;
        sqe.fd = r.fd;
        sqe.addr = reinterpret_cast<uint64_t>(r.buf);
        sqe.len = static_cast<uint32_t>(r.size);
        sqe.off = static_cast<uint64_t>(r.offset);
        sqe.user_data = r.tag;
        // The index array maps ring position to SQE slot; here the two are kept identical.
        sq_array_[index] = index;
        ++tail;
      }
      // Release ordering makes the SQE contents visible to the kernel before it sees the new tail.
      Store(sq_tail_, tail, __ATOMIC_RELEASE);
      int entered = 0;
      // io_uring_enter may consume fewer entries than asked for, so the loop enters the remainder.
      while (entered < batch) {
        const long got = ::syscall(__NR_io_uring_enter, fd_,
                                   static_cast<unsigned>(batch - entered), 0u,
                                   0u, nullptr, size_t{0});
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          // Requests left in the ring would go in flight with the next
          // submission, into buffers their caller reads otherwise: no more
          // submissions, ever.
          *error = got < 0 ? errno : EAGAIN;
          broken_ = true;
          // Only entries the kernel actually consumed count as in flight, and the return value
          // reflects that same number.
          in_flight_ += entered;
          return taken + entered;
        }
        entered += static_cast<int>(got);
      }
      in_flight_ += batch;
      taken += batch;
    }
    return taken;
  }

  // Copies the completions already in the ring, up to max, then blocks in io_uring_enter for the
  // missing count. For example, with min 1 and an empty ring, it waits for one completion and
  // picks it up on the next pass.
  int Reap(int min, Completion* out, int max) override {
    if (waits_fail_) return -1;
    if (in_flight_ == 0 || max <= 0) return 0;
    min = std::min({min, max, in_flight_});
    int got = 0;
    while (true) {
      unsigned head = Load(cq_head_, __ATOMIC_RELAXED);
      // Acquire on the tail makes the kernel's CQE writes visible before they are read; the
      // release store of head then lets the kernel reuse those slots.
      const unsigned tail = Load(cq_tail_, __ATOMIC_ACQUIRE);
      while (head != tail && got < max) {
        const struct io_uring_cqe& cqe = cqes_[head & cq_mask_];
        out[got].tag = cqe.user_data;
        out[got].result = cqe.res;
        ++got;
        ++head;
      }
      Store(cq_head_, head, __ATOMIC_RELEASE);
      if (got >= min) break;
      const long entered = ::syscall(
          __NR_io_uring_enter, fd_, 0u, static_cast<unsigned>(min - got),
          IORING_ENTER_GETEVENTS, nullptr, size_t{0});
      // On a hard wait error, completions already copied are still returned and counted out; only
      // an empty result gives -1.
      if (entered < 0 && errno != EINTR) {
        in_flight_ -= got;
        return got > 0 ? got : -1;
      }
    }
    in_flight_ -= got;
    return got;
  }

 private:
  UringQueue(int fd, int depth)
      : ReadQueue(QueueKind::kUring, depth), fd_(fd) {}

  // Atomic access to the ring indices, which the kernel reads and writes concurrently.
  static unsigned Load(const unsigned* at, int order) {
    return __atomic_load_n(at, order);
  }
  static void Store(unsigned* at, unsigned value, int order) {
    __atomic_store_n(at, value, order);
  }

  // Maps the SQ ring, the CQ ring (sharing one mapping under IORING_FEAT_SINGLE_MMAP) and the SQE
  // array, then derives pointers and masks from the offsets setup filled in. Each mapping is
  // stored as soon as it succeeds, so after a false return the destructor unmaps exactly what
  // exists.
  bool Map(const struct io_uring_params& params) {
    // The SQ ring ends with its index array and the CQ ring with its CQEs, so each size is that
    // offset plus the entry count times the entry size.
    sq_map_size_ = params.sq_off.array + params.sq_entries * sizeof(unsigned);
    cq_map_size_ =
        params.cq_off.cqes + params.cq_entries * sizeof(struct io_uring_cqe);
    const bool single = (params.features & IORING_FEAT_SINGLE_MMAP) != 0;
    // With one mapping, both rings live inside the larger of the two sizes.
    if (single)
      sq_map_size_ = cq_map_size_ = std::max(sq_map_size_, cq_map_size_);
    void* sq = ::mmap(nullptr, sq_map_size_, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_SQ_RING);
    if (sq == MAP_FAILED) return false;
    sq_map_ = sq;
    void* cq = sq;
    if (!single) {
      cq = ::mmap(nullptr, cq_map_size_, PROT_READ | PROT_WRITE,
                  MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_CQ_RING);
      if (cq == MAP_FAILED) return false;
    }
    cq_map_ = cq;
    sqes_size_ = params.sq_entries * sizeof(struct io_uring_sqe);
    void* sqes = ::mmap(nullptr, sqes_size_, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_SQES);
    if (sqes == MAP_FAILED) return false;
    sqes_ = static_cast<struct io_uring_sqe*>(sqes);
    auto* sq_bytes = static_cast<uint8_t*>(sq_map_);
    auto* cq_bytes = static_cast<uint8_t*>(cq_map_);
    sq_tail_ = reinterpret_cast<unsigned*>(sq_bytes + params.sq_off.tail);
    sq_mask_ = *reinterpret_cast<unsigned*>(sq_bytes + params.sq_off.ring_mask);
    sq_array_ = reinterpret_cast<unsigned*>(sq_bytes + params.sq_off.array);
    cq_head_ = reinterpret_cast<unsigned*>(cq_bytes + params.cq_off.head);
    cq_tail_ = reinterpret_cast<unsigned*>(cq_bytes + params.cq_off.tail);
    cq_mask_ = *reinterpret_cast<unsigned*>(cq_bytes + params.cq_off.ring_mask);
    cqes_ =
        reinterpret_cast<struct io_uring_cqe*>(cq_bytes + params.cq_off.cqes);
    // The rings may be smaller than asked for (IORING_SETUP_CLAMP).
    if (static_cast<int>(params.sq_entries) < depth_) return false;
    return true;
  }

  const int fd_;
  // Set once io_uring_enter fails to take published entries; from then on Submit refuses
  // everything with EIO.
  bool broken_ = false;
  void* sq_map_ = nullptr;
  size_t sq_map_size_ = 0;
  void* cq_map_ = nullptr;
  size_t cq_map_size_ = 0;
  struct io_uring_sqe* sqes_ = nullptr;
  size_t sqes_size_ = 0;
  unsigned* sq_tail_ = nullptr;
  unsigned sq_mask_ = 0;
  unsigned* sq_array_ = nullptr;
  unsigned* cq_head_ = nullptr;
  unsigned* cq_tail_ = nullptr;
  unsigned cq_mask_ = 0;
  struct io_uring_cqe* cqes_ = nullptr;
};

}  // namespace

// A non-positive depth gives null. kAuto tries io_uring and then AIO; kUring tries only io_uring
// and kAio only AIO.
std::unique_ptr<ReadQueue> ReadQueue::New(int depth, QueueKind kind) {
  if (depth <= 0) return nullptr;
  std::unique_ptr<ReadQueue> queue;
  if (kind != QueueKind::kAio) queue = UringQueue::New(depth);
  if (!queue && kind != QueueKind::kUring) queue = AioQueue::New(depth);
  return queue;
}

// Reaps with min 1 until in_flight_ reaches zero, discarding the completions.
bool ReadQueue::Drain() {
  // The kernel writes into the callers' buffers until each read completes.
  Completion done[kBatch];
  // After FailWaitsForTesting this returns false without touching the kernel and leaves in_flight_
  // as it was.
  if (waits_fail_) return false;
  while (in_flight_ > 0) {
    if (Reap(1, done, kBatch) < 0) return false;
  }
  return true;
}

}  // namespace tolvex::sha256

// Direct reads of a pass. When less than half of the part to read is in the
// page cache (cachestat, else mincore over an untouched mapping;
// PassTuning::read and probe force either way), the reads go around it:
// filling the cache a 4 KiB page at a time cost this process more processor
// time than hashing, and a thread that read its group only when it took it
// left the disk idle while it hashed. A second descriptor of the same inode
// is opened with O_DIRECT, and reads go in flight through a ReadQueue
// (io_uring, else Linux AIO) into the page-aligned buffers, at offsets that
// are multiples of 4096 from a starting position that is one too.
// - Each direct read stands for one buffered pread of the same bytes: one
//   that comes short is finished by a buffered pread from where it stopped,
//   which comes short only at the end of the file; one that fails is made
//   again buffered (FinishDirect). What a short direct read leaves in the
//   buffer past its count is never used (the kernel may write there), so a
//   short chunk restores its stale tail as each pass describes.
// - Any refusal (the reopening, the queue, a submission or a completion:
//   EINVAL where the file system has no direct I/O or refuses the alignment
//   or the block size, EPERM from a sandbox, EAGAIN past fs.aio-max-nr)
//   turns direct reads off for the rest of the pass; reads already in flight
//   complete as above. An error of the buffered read is the pass's read
//   error, as always.
// - Both ways look at reads in the order buffered reading does (how each
//   does is told beside it: slot_pass.cc, segment_pass.cc), so the stale
//   tail, the ends, the equivalence of segment_pass.cc, the checks for a
//   file that shrank or grew, bytes_read and the progress calls are those of
//   buffered reads. (On ext4 and XFS a direct read holds the inode's lock
//   shared and truncation waits for it, so it never sees a truncation
//   half-way, as a buffered read may.)
// - Buffers outlive the reads into them: a queue is closed (Close) before
//   its buffers are freed, awaiting every read in flight. When the kernel
//   fails that wait, the buffers are never freed: the reads left in flight
//   may still write into them, and freed memory may already belong to
//   something else. The pass fails ("failed to sha256 file") and the
//   buffers stay mapped until the process ends.
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "sha256/cache_probe.h"
#include "sha256/digest_pass_internal.h"

namespace tolvex::sha256::internal {
namespace {

// Keeps buffers mapped until the process ends. They stay reachable, so that
// a leak checker does not call them lost.
void KeepMapped(PageBuffer buffers) {
  static std::mutex* const mu = new std::mutex;
  static std::vector<PageBuffer>* const kept = new std::vector<PageBuffer>;
  std::lock_guard lock(*mu);
  kept->push_back(std::move(buffers));
}

}  // namespace

std::unique_ptr<ReadQueue> DirectReads::NewQueue(int depth) {
  if (!on()) return nullptr;
  std::unique_ptr<ReadQueue> queue;
  if (Fault(DirectStep::kQueue, -1) == 0) {
    queue = ReadQueue::New(depth, kind_);
  }
  if (!queue) {
    Refused();
    return nullptr;
  }
  used_.store(queue->kind(), std::memory_order_relaxed);
  return queue;
}

void DirectReads::Close(std::unique_ptr<ReadQueue>& queue,
                        PageBuffer& buffers) {
  if (!queue) return;
  if (!Drain(*queue) && buffers.data() != nullptr) {
    kept_.fetch_add(static_cast<int64_t>(buffers.size()),
                    std::memory_order_relaxed);
    KeepMapped(std::move(buffers));
  }
  queue.reset();
}

StatusOr<size_t> FinishDirect(File& file, DirectReads& direct,
                              PassObserver* observer, uint8_t* buf, size_t n,
                              int64_t base, int64_t offset, int64_t result) {
  const int fault = direct.Fault(DirectStep::kComplete, offset);
  if (fault != 0) result = -fault;
  if (result < 0) direct.Refused();
  const size_t have = result > 0 ? static_cast<size_t>(result) : 0;
  direct.Gave(static_cast<int64_t>(have));
  if (have >= n) return n;
  const int64_t at = offset + static_cast<int64_t>(have);
  BeforeRead(observer, at);
  StatusOr<size_t> more = ReadAt(file, buf + have, n - have, base + at);
  if (!more.ok()) return more.status();
  return have + *more;
}

std::unique_ptr<DirectReads> ChooseReads(File& file, int64_t base, int64_t size,
                                         bool aligned, const PassTuning& tuning,
                                         PassObserver* observer,
                                         ReadReport& report) {
  if (tuning.read == ReadMode::kBuffered || !aligned || base < 0 ||
      base % static_cast<int64_t>(kDirectAlign) != 0) {
    return nullptr;
  }
  if (tuning.read == ReadMode::kAuto) {
    std::optional<CacheState> cache =
        ProbeCache(file.fd(), base, size, tuning.probe);
    if (!cache) return nullptr;
    report.cache = *cache;
    if (cache->cached * 2 >= cache->probed) return nullptr;
  }
  const int fault =
      observer != nullptr ? observer->DirectFault(DirectStep::kOpen, -1) : 0;
  DirectFile direct = fault == 0 ? DirectFile::Open(file.fd()) : DirectFile();
  if (!direct.is_open()) {
    // Anything but a regular file or a block device reads as it always did.
    report.fell_back = fault != 0 || direct.error() != ENODEV;
    return nullptr;
  }
  report.direct = true;
  return std::make_unique<DirectReads>(std::move(direct), tuning.queue,
                                       observer);
}

}  // namespace tolvex::sha256::internal

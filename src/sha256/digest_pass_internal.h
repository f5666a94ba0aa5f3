// What the parts of the digest engine share: the entry (digest_pass.cc),
// the slot pass (slot_pass.cc), the segment pass (segment_pass.cc) and the
// direct reads (direct_reads.cc). Included by those sources alone.
#ifndef TOLVEX_SHA256_DIGEST_PASS_INTERNAL_H_
#define TOLVEX_SHA256_DIGEST_PASS_INTERNAL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "base/bytes.h"
#include "base/file.h"
#include "base/page_buffer.h"
#include "base/status.h"
#include "sha256/digest_pass.h"
#include "sha256/direct_reader.h"
#include "sha256/hasher.h"
#include "sha256/multi_hasher.h"
#include "sha256/sha256.h"

namespace tolvex::sha256::internal {

inline constexpr char kHashFailed[] = "failed to sha256 file";
inline constexpr size_t kChunk = static_cast<size_t>(chunkSize);
inline constexpr int kMaxLanes = 16;
// Step buffers that a thread of a segment pass with direct reads holds at
// most (three read ahead of the one hashed measured faster than two when
// other processes compete for the processors).
inline constexpr int kMaxDirectSteps = 4;

inline Bytes ToBytes(const Digest& d) { return Bytes(d.begin(), d.end()); }

inline Status GrewError(const File& file) {
  return Error("file " + file.name() + " grew while it was hashed");
}

// Tells observer, when there is one, that a read at offset comes next.
inline void BeforeRead(PassObserver* observer, int64_t offset) {
  if (observer != nullptr) observer->BeforeRead(offset);
}

// Up to n bytes at offset; fewer only at the end of the file. Fails with
// "read PATH: reason". Any thread may call it.
StatusOr<size_t> ReadAt(File& file, uint8_t* buf, size_t n, int64_t offset);

// Bytes read by the threads of a pass, and the progress callback, which the
// counter does not own. Any thread may call it.
class ReadCounter {
 public:
  explicit ReadCounter(const ProgressFn& progress) : progress_(progress) {}

  // Adds n bytes just read; tells the callback the new total, one thread at
  // a time.
  void Add(int64_t n) {
    if (!progress_) {
      total_.fetch_add(n, std::memory_order_relaxed);
      return;
    }
    std::lock_guard lock(mu_);
    const int64_t now = total_.load(std::memory_order_relaxed) + n;
    total_.store(now, std::memory_order_relaxed);
    progress_(now);
  }
  // After the threads that added have been joined.
  int64_t total() const { return total_.load(std::memory_order_relaxed); }

 private:
  const ProgressFn& progress_;
  std::mutex mu_;
  std::atomic<int64_t> total_{0};
};

// The direct reads of one pass (see direct_reads.cc): the second descriptor,
// whether they are still on, the failures the observer injects, and what
// the report is told. Owns the descriptor, not the observer; any thread may
// call it.
class DirectReads {
 public:
  DirectReads(DirectFile file, QueueKind kind, PassObserver* observer)
      : file_(std::move(file)), kind_(kind), observer_(observer) {}

  bool on() const { return on_.load(std::memory_order_relaxed); }
  int fd() const { return file_.fd(); }
  // A direct read or its setup was refused: the rest of the pass reads
  // buffered.
  void Refused() {
    on_.store(false, std::memory_order_relaxed);
    fell_back_.store(true, std::memory_order_relaxed);
  }
  // The errno value a test makes this step fail with, or 0.
  int Fault(DirectStep step, int64_t offset) const {
    return observer_ != nullptr ? observer_->DirectFault(step, offset) : 0;
  }
  // A queue of direct reads for one thread or pass, or null when direct
  // reads are off or the kernel refuses a queue (then they are turned off).
  std::unique_ptr<ReadQueue> NewQueue(int depth);
  // queue.Reap and queue.Drain, where a test may make the wait fail.
  int Reap(ReadQueue& queue, int min, ReadQueue::Completion* out, int max) {
    if (Fault(DirectStep::kWait, -1) != 0) queue.FailWaitsForTesting();
    return queue.Reap(min, out, max);
  }
  bool Drain(ReadQueue& queue) {
    if (Fault(DirectStep::kWait, -1) != 0) queue.FailWaitsForTesting();
    return queue.Drain();
  }
  // Destroys queue, whose reads go into buffers, and frees buffers once no
  // read may still write into them; when their wait fails, buffers stay
  // mapped for the rest of the process and count as kept. Either may be
  // empty.
  void Close(std::unique_ptr<ReadQueue>& queue, PageBuffer& buffers);

  void Gave(int64_t n) { bytes_.fetch_add(n, std::memory_order_relaxed); }
  QueueKind used() const { return used_.load(std::memory_order_relaxed); }
  bool fell_back() const { return fell_back_.load(std::memory_order_relaxed); }
  int64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
  int64_t kept() const { return kept_.load(std::memory_order_relaxed); }

 private:
  DirectFile file_;
  const QueueKind kind_;
  PassObserver* const observer_;
  std::atomic<QueueKind> used_{QueueKind::kAuto};
  std::atomic<bool> on_{true};
  std::atomic<bool> fell_back_{false};
  std::atomic<int64_t> bytes_{0};
  std::atomic<int64_t> kept_{0};
};

// What a direct read of n bytes at pass offset `offset` (file offset base +
// offset) into buf stands for: one buffered pread of the same bytes. result
// is what the kernel gave (bytes, or -errno); a short read is finished
// buffered from where it stopped, a failed one made again buffered, which
// also turns direct reads off. Fails with the buffered read's error.
StatusOr<size_t> FinishDirect(File& file, DirectReads& direct,
                              PassObserver* observer, uint8_t* buf, size_t n,
                              int64_t base, int64_t offset, int64_t result);

// Direct reads for a pass over [base, base + size) of file, when tuning and
// the page cache call for them and the file can be reopened so (aligned:
// the pass's buffers allow them); null for buffered reads. Tells report what
// it found.
std::unique_ptr<DirectReads> ChooseReads(File& file, int64_t base, int64_t size,
                                         bool aligned, const PassTuning& tuning,
                                         PassObserver* observer,
                                         ReadReport& report);

// One way of reading a pass: every thread of the pass runs Work(), then one
// thread asks Result().
class PassWork {
 public:
  virtual ~PassWork() = default;
  virtual void Work() = 0;
  // After every thread has returned from Work: the digests, or the pass's
  // error.
  virtual StatusOr<FileDigests> Result() = 0;
  // After Result(): the error is a failed read (printed as such).
  virtual bool read_failed() const = 0;
};

// What both ways of reading are given. Nothing here is owned by the pass.
struct PassParts {
  int64_t n;     // chunks
  int64_t base;  // the file's offset where the pass began; -1: none
  File& file;
  Kernel kernel;  // resolved, not kAuto
  ReadCounter& counter;
  PassObserver* observer;  // may be null
  DirectReads* direct;     // null: buffered reads
};

// The slot pass (slot_pass.cc) over `slots` chunk buffers, with the
// whole-file digest when whole is true.
std::unique_ptr<PassWork> NewSlotPass(const PassParts& parts, bool whole,
                                      size_t slots);

// The segment pass (segment_pass.cc) of `threads` threads, each holding
// `steps` step buffers of lanes x segment bytes.
std::unique_ptr<PassWork> NewSegmentPass(const PassParts& parts, size_t segment,
                                         int threads, int steps);

}  // namespace tolvex::sha256::internal

#endif  // TOLVEX_SHA256_DIGEST_PASS_INTERNAL_H_

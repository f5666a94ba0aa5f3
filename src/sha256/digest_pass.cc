// The file digest engine: one read of a file for the whole-file digest, the
// chunk digest, or both.
//
// Chunks are hashed in groups: group g is chunks g*L to g*L+L-1, where L is
// the lanes of the kernel (16 for AVX-512, 8 for AVX2, 1 for one OpenSSL
// stream); the last group may have fewer chunks, and a group of one goes to
// one OpenSSL stream. Two ways of reading share this, and each reads either
// through the page cache (buffered) or around it (direct, below):
//
// Slot pass (the whole-file digest too, or a file that cannot seek). The
// file is read in order, one read of up to a chunk at a time, chunk k into
// slot k % S (S = L x buffers_per_worker; for one stream S = threads x
// buffers_per_worker, threads at most kMaxGroupsInFlight). Every thread runs
// Work() and takes, by priority: the next update of the whole-file digest,
// the next read, then the hashing of a group whose chunks are all read (or
// the last ones, after the end of the file).
// - A slot belongs to the one thread reading into it while reading_; after
//   that it is only read (by the whole-file update and by the group
//   hashing, possibly at once) until it is free again.
// - Slot of chunk k is free for chunk k+S once chunk k's digest is in the
//   outer state and, with the whole-file digest, its bytes are in that
//   state too. S >= L, so a group never waits for its own slots.
// - Stale tail: after a short read of chunk k the rest of its slot is
//   copied from chunk k-1's slot, still intact because chunk k-1+S cannot
//   be read before chunk k; a fresh slot is zeros, which is what the first
//   chunk needs. With one slot the buffer simply keeps the old bytes.
//
// Segment pass (the chunk digest alone of a file that can seek). Each
// thread takes whole groups, at most kMaxGroupsInFlight threads, so memory
// never grows with the number of processors. For each segment s of the
// chunk (0, segment, 2 x segment ...) it reads segment s of every chunk of
// its group, lane by lane in chunk order, at the chunk's fixed offset
// (pread), into a step buffer of L x segment bytes, then feeds the segments
// to the lanes. Reads of a chunk go up in offset, reads of one group up in
// (segment, lane), and any number of threads read at once.
// - A thread owns its step buffers (one when buffered); each is rewritten at
//   every step it holds.
// - A lane ends at its first short read (or an error); the lanes after the
//   lowest ended lane of the group are never looked at again: their chunks
//   lie past the end of the file and cannot matter. Steps are looked at in
//   order and their lanes in lane order, whenever the reads themselves were
//   made.
// - Stale tail: the chunk k that ends short is hashed apart, after the
//   group's segments: its length is where the file ends at that moment
//   (fstat), and its bytes are that many of its own followed by chunk k-1's
//   from the same offset on (zeros for chunk 0), read afresh into a buffer
//   of the thread made when first needed; its lane's digest is replaced.
//   If one of these reads comes short the file shrank again, and the same
//   is done once more.
// - Groups whose first chunk lies past a chunk known to end the file or to
//   have failed are abandoned: nothing past that chunk can matter.
// - Results enter the outer state in group order from a ring of group
//   results (2 x threads, twice that with direct reads, where a thread may
//   hold two groups); a thread takes group g only while g is within the
//   ring of the next group to feed.
// - Result step (after every thread has returned): the chunks fed are those
//   up to the first that is not whole; one more read (of one byte) at the
//   end of the last chunk fed tells whether the file grew.
// Equivalence with one reused buffer read in order (the definition of the
// chunk digest) for a file that only shrinks while it is read: take the
// moment t of the fstat for the chunk k that ends short. Every chunk before
// k was read whole and lies below the length at t, and bytes below the
// length never change, so reads in order at t would give the same chunks,
// then chunk k with exactly the length found at t, its tail from chunk k-1,
// and then the end. A file that still has bytes past the last chunk fed
// fails as grown, as reads in order would find a chunk more than the size
// allows; a file that shrinks and grows again while read fails so too.
//
// Direct reads. When less than half of the part to read is in the page
// cache (cachestat, else mincore over an untouched mapping; PassTuning::read
// and probe force either way), the reads go around it: filling the cache a
// 4 KiB page at a time cost this process more processor time than hashing,
// and a thread that read its group only when it took it left the disk idle
// while it hashed. A second descriptor of the same inode is opened with
// O_DIRECT, and reads go in flight through a ReadQueue (io_uring, else
// Linux AIO) into the page-aligned buffers, at offsets that are multiples of
// 4096 from a starting position that is one too.
// - Each direct read stands for one buffered pread of the same bytes: one
//   that comes short is finished by a buffered pread from where it stopped,
//   which comes short only at the end of the file; one that fails is made
//   again buffered. What a short direct read leaves in the buffer past its
//   count is never used (the kernel may write there), so a short chunk
//   restores its tail as described above.
// - Any refusal (the reopening, the queue, a submission or a completion:
//   EINVAL where the file system has no direct I/O or refuses the alignment
//   or the block size, EPERM from a sandbox, EAGAIN past fs.aio-max-nr)
//   turns direct reads off for the rest of the pass; reads already in flight
//   complete as above. An error of the buffered read is the pass's read
//   error, as always.
// - Segment pass: a thread holds D steps of L x segment bytes (D = 2 to 4
//   within a budget of 24 MiB, at least 2; at most 32 MiB with 8 threads),
//   reads D-1 steps ahead of the one it hashes, in the group it holds and
//   then in the next one it takes (so a thread holds at most two groups),
//   and looks at each step's reads only when it hashes it, as above. Reads
//   made ahead for lanes that end meanwhile are not looked at or counted.
// - Slot pass: the thread holding reading_ submits the reads of every chunk
//   whose slot is free (S >= 2, or a file of one chunk) and polls their
//   completions, waiting for them only when it has nothing else to do;
//   chunks count as read in index order as their reads complete. Chunk k is
//   submitted only once chunk k-S+1 counts as read, so the slot of the chunk
//   before a short chunk is intact when the short chunk is finished. Direct
//   reads stop at the first chunk that is not whole, at a refusal, or after
//   chunk n-1: reads still in flight are awaited and dropped, the
//   descriptor is moved to where reads in order would have left it, and the
//   pass goes on buffered from there, which finds the end of the file (or
//   that it grew) as before.
// - Both ways look at reads in the order buffered reading does, so the
//   stale tail, the ends, the equivalence above, the checks for a file that
//   shrank or grew, bytes_read and the progress calls are those of buffered
//   reads. (On ext4 and XFS a direct read holds the inode's lock shared and
//   truncation waits for it, so it never sees a truncation half-way, as a
//   buffered read may.)
//
// bytes_read counts the bytes that the chunk reads took from the file
// (re-reads of the chunk ending short and the final probe not included).
// The progress callback is told the same count after each read (slot pass)
// or each segment step of a group (segment pass), under one lock, so its
// calls never overlap and only go up.
#include "sha256/digest_pass.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/page_buffer.h"
#include "base/print.h"
#include "parallel/cpu_limit.h"
#include "parallel/worker_pool.h"
#include "sha256/blocks.h"
#include "sha256/direct_reader.h"
#include "sha256/hasher.h"

namespace tolvex::sha256 {
namespace {

constexpr char kHashFailed[] = "failed to sha256 file";
// The whole-file digest alone reads in blocks of this size.
constexpr size_t kWholeBlock = 8 << 20;
constexpr size_t kChunk = static_cast<size_t>(chunkSize);
constexpr int kMaxLanes = 16;
// Step buffers of all threads of a segment pass with direct reads together,
// unless each thread needs more for its minimum of two; each thread holds
// at most kMaxDirectSteps (three read ahead of the one hashed measured
// faster than two when other processes compete for the processors).
constexpr size_t kDirectStepBudget = 24 << 20;
constexpr int kMaxDirectSteps = 4;
// Chunks of a slot pass in flight at once.
constexpr int kMaxSlotReads = 32;

Bytes ToBytes(const Digest& d) { return Bytes(d.begin(), d.end()); }

Status GrewError(const File& file) {
  return Error("file " + file.name() + " grew while it was hashed");
}

void AdviseSequential(File& file) {
  // Only a hint for read-ahead; a file that refuses it reads all the same.
  (void)::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

// Bytes read by the threads of a pass, and the progress callback.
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

// The direct reads of one pass (see the top of this file): the second
// descriptor, whether they are still on, and what the report is told. Any
// thread may call it.
class DirectReads {
 public:
  DirectReads(DirectFile file, QueueKind kind, const DirectFault& fault)
      : file_(std::move(file)), kind_(kind), fault_(fault) {}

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
    return fault_ ? fault_(step, offset) : 0;
  }
  // A queue of direct reads for one thread or pass, or null when direct
  // reads are off or the kernel refuses a queue (then they are turned off).
  std::unique_ptr<ReadQueue> NewQueue(int depth) {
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
  void Gave(int64_t n) { bytes_.fetch_add(n, std::memory_order_relaxed); }
  QueueKind used() const { return used_.load(std::memory_order_relaxed); }
  bool fell_back() const { return fell_back_.load(std::memory_order_relaxed); }
  int64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  DirectFile file_;
  const QueueKind kind_;
  const DirectFault& fault_;
  std::atomic<QueueKind> used_{QueueKind::kAuto};
  std::atomic<bool> on_{true};
  std::atomic<bool> fell_back_{false};
  std::atomic<int64_t> bytes_{0};
};

// Up to n bytes at offset; fewer only at the end of the file. Fails with
// "read PATH: reason".
StatusOr<size_t> ReadAt(File& file, uint8_t* buf, size_t n, int64_t offset) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(file.fd(), buf + done, n - done,
                                offset + static_cast<int64_t>(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return PathError("read", file.name(), errno);
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

// What a direct read of n bytes at pass offset `offset` (file offset base +
// offset) into buf stands for: one buffered pread of the same bytes. result
// is what the kernel gave (bytes, or -errno); a short read is finished
// buffered from where it stopped, a failed one made again buffered, which
// also turns direct reads off.
StatusOr<size_t> FinishDirect(File& file, DirectReads& direct,
                              const ReadHook& before_read, uint8_t* buf,
                              size_t n, int64_t base, int64_t offset,
                              int64_t result) {
  const int fault = direct.Fault(DirectStep::kComplete, offset);
  if (fault != 0) result = -fault;
  if (result < 0) direct.Refused();
  const size_t have = result > 0 ? static_cast<size_t>(result) : 0;
  direct.Gave(static_cast<int64_t>(have));
  if (have >= n) return n;
  const int64_t at = offset + static_cast<int64_t>(have);
  if (before_read) before_read(at);
  StatusOr<size_t> more = ReadAt(file, buf + have, n - have, base + at);
  if (!more.ok()) return more.status();
  return have + *more;
}

StatusOr<Bytes> WholeOnly(File& file, const ProgressFn& progress,
                          int64_t& bytes_read) {
  Hasher hasher;
  PageBuffer block = PageBuffer::Zeroed(kWholeBlock);
  if (block.data() == nullptr) return Error(kHashFailed);
  while (true) {
    StatusOr<size_t> got = file.Read(block.data(), kWholeBlock);
    if (!got.ok()) return got.status();
    if (*got == 0) break;
    bytes_read += static_cast<int64_t>(*got);
    if (progress) progress(bytes_read);
    if (!hasher.Update(block.data(), *got)) return Error(kHashFailed);
  }
  Digest d;
  if (!hasher.Final(d)) return Error(kHashFailed);
  return ToBytes(d);
}

// The slot pass (see the top of this file).
class SlotPass {
 public:
  SlotPass(int64_t n, int64_t base, File& file, bool whole, Kernel kernel,
           size_t slots, ReadCounter& counter, const ReadHook& before_read,
           DirectReads* direct)
      : n_(n),
        base_(base),
        file_(file),
        want_whole_(whole),
        kernel_(kernel),
        lanes_(KernelLanes(kernel)),
        memory_(PageBuffer::Zeroed(slots * kChunk)),
        slots_(slots),
        counter_(counter),
        before_read_(before_read),
        direct_(direct) {
    if (memory_.data() == nullptr) {
      Fail(Error(kHashFailed));
      return;
    }
    for (size_t i = 0; i < slots_.size(); ++i) {
      slots_[i].buf = memory_.data() + i * kChunk;
    }
    // A short chunk's tail comes from another slot (or is zeros for the
    // first chunk): a direct read may have written past its count.
    if ((slots_.size() >= 2 || n_ == 1) && base_ >= 0) {
      depth_ = static_cast<int>(
          std::min<size_t>(slots_.size(), static_cast<size_t>(kMaxSlotReads)));
      queue_ = direct_ != nullptr ? direct_->NewQueue(depth_) : nullptr;
      direct_on_ = queue_ != nullptr;
    }
  }

  void Work() {
    std::unique_lock lock(mu_);
    // Whether this thread's last look at the reads in flight found nothing.
    bool idle_poll = false;
    while (!failed_) {
      if (direct_on_ && !reading_ && CanSubmit()) {
        // Cheap and keeps the disk busy: before anything else.
        ReadDirect(lock, /*wait=*/false);
        idle_poll = false;
      } else if (want_whole_ && !whole_busy_ && whole_ < read_) {
        UpdateWhole(lock);
        idle_poll = false;
      } else if (direct_on_ && !reading_ && submitted_ > read_ && !idle_poll) {
        idle_poll = !ReadDirect(lock, /*wait=*/false);
      } else if (!direct_on_ && !reading_ && !eof_ && SlotFree(read_)) {
        ReadNext(lock);
      } else if (GroupReady()) {
        HashGroup(lock);
        idle_poll = false;
      } else if (direct_on_ && !reading_ && submitted_ > read_) {
        // Nothing else to do: wait for the disk.
        ReadDirect(lock, /*wait=*/true);
        idle_poll = false;
      } else if (eof_) {
        // Whatever is left is in the hands of other threads.
        return;
      } else {
        ready_.wait(lock);
      }
    }
  }

  // After every thread has returned from Work.
  bool read_failed() const { return read_failed_; }
  StatusOr<FileDigests> Result() {
    if (failed_) return error_;
    FileDigests out;
    out.bytes_read = counter_.total();
    Digest d;
    if (!outer_.Final(d)) return Error(kHashFailed);
    out.chunk = ToBytes(d);
    if (want_whole_) {
      if (!whole_hasher_.Final(d)) return Error(kHashFailed);
      out.whole = ToBytes(d);
    }
    return out;
  }

 private:
  struct Slot {
    uint8_t* buf = nullptr;  // kChunk bytes of memory_
    size_t got = 0;          // bytes read into it, for the whole-file digest
    Digest digest{};
    bool hashed = false;
    // A direct read into it has completed, with this result (bytes or
    // -errno); only the thread holding reading_ looks at these.
    bool arrived = false;
    int64_t result = 0;
  };

  Slot& SlotOf(int64_t index) {
    return slots_[static_cast<size_t>(index) % slots_.size()];
  }

  // Chunk k may be read once the chunk before it in the same slot is done
  // with: its digest fed to the outer state and its bytes to the whole-file
  // digest.
  bool SlotFree(int64_t k) const {
    int64_t previous = k - static_cast<int64_t>(slots_.size());
    return previous < fed_ && (!want_whole_ || previous < whole_);
  }

  // The next chunk's direct read may be submitted: its slot is free, the
  // chunk after the slot's last one counts as read (its tail may come from
  // that slot; one slot serves a file of one chunk), and the queue has room.
  bool CanSubmit() const {
    const int64_t k = submitted_;
    const int64_t slots = static_cast<int64_t>(slots_.size());
    return direct_on_ && k < n_ && SlotFree(k) &&
           (slots < 2 || k - slots + 1 < read_) && k - read_ < depth_;
  }

  // The next group has chunks and all of them are read.
  bool GroupReady() const {
    const int64_t first = grouped_;
    if (first >= read_) return false;
    return eof_ || read_ >= std::min(first + lanes_, n_);
  }

  void Fail(Status error, bool read_failure = false) {
    if (failed_) return;
    failed_ = true;
    error_ = std::move(error);
    read_failed_ = read_failure;
  }

  void UpdateWhole(std::unique_lock<std::mutex>& lock) {
    Slot& s = SlotOf(whole_);
    whole_busy_ = true;
    lock.unlock();
    bool ok = whole_hasher_.Update(s.buf, s.got);
    lock.lock();
    whole_busy_ = false;
    ++whole_;
    if (!ok) Fail(Error(kHashFailed));
    ready_.notify_all();
  }

  void ReadNext(std::unique_lock<std::mutex>& lock) {
    const int64_t k = read_;
    Slot& s = SlotOf(k);
    reading_ = true;
    lock.unlock();
    if (before_read_) before_read_(offset_);
    StatusOr<size_t> got = file_.Read(s.buf, kChunk);
    // Reads are never concurrent, so neither are the counter's updates.
    if (got.ok() && *got > 0) {
      offset_ += static_cast<int64_t>(*got);
      counter_.Add(static_cast<int64_t>(*got));
    }
    // A chunk is always the whole buffer. After a short read the rest of it
    // must hold what one reused read buffer would hold there: the previous
    // chunk's bytes, still intact since no other read runs meanwhile (zeros
    // before the first read, which a fresh buffer holds).
    if (got.ok() && *got > 0 && *got < kChunk && k > 0 && k < n_) {
      Slot& prev = SlotOf(k - 1);
      if (&prev != &s) {
        std::memcpy(s.buf + *got, prev.buf + *got, kChunk - *got);
      }
    }
    lock.lock();
    reading_ = false;
    if (!got.ok()) {
      Fail(got.status(), /*read_failure=*/true);
    } else if (*got == 0) {
      eof_ = true;
    } else if (k >= n_) {
      Fail(GrewError(file_));
    } else {
      s.got = *got;
      s.hashed = false;
      ++read_;
    }
    ready_.notify_all();
  }

  // Submits the direct reads of every chunk that may be read, takes the
  // completed ones (waiting for one when wait is true) and counts the
  // chunks that are now read in order; ends direct reads where they end
  // (see the top of this file). Gives whether anything was submitted or
  // completed.
  bool ReadDirect(std::unique_lock<std::mutex>& lock, bool wait) {
    reading_ = true;
    const int64_t from = submitted_;
    while (CanSubmit()) ++submitted_;
    const int64_t to = submitted_;
    int64_t k = read_;
    lock.unlock();

    // Chunks from `refused` on were never put in flight.
    int64_t refused = to;
    ReadQueue::Read reads[kMaxSlotReads];
    int count = 0;
    for (int64_t c = from; c < to; ++c) {
      const int64_t offset = c * chunkSize;
      if (before_read_) before_read_(offset);
      if (direct_->Fault(DirectStep::kSubmit, offset) != 0) {
        refused = c;
        break;
      }
      reads[count++] = {direct_->fd(), SlotOf(c).buf, kChunk, base_ + offset,
                        static_cast<uint64_t>(c)};
    }
    int error = 0;
    const int taken = queue_->Submit(reads, count, &error);
    if (taken < count) refused = from + taken;
    if (refused < to) direct_->Refused();
    bool progress = taken > 0;

    // After a refusal every read in flight is needed: the chunks before the
    // refused one are the last read directly.
    ReadQueue::Completion done[kMaxSlotReads];
    const int got =
        queue_->Reap(refused < to ? queue_->in_flight() : (wait ? 1 : 0), done,
                     kMaxSlotReads);
    std::optional<Status> failure;
    if (got < 0) failure = Error(kHashFailed);
    for (int i = 0; i < got; ++i) {
      Slot& s = SlotOf(static_cast<int64_t>(done[i].tag));
      s.arrived = true;
      s.result = done[i].result;
      progress = true;
    }

    // Chunks count as read in index order; direct reads end at the first
    // chunk that is not whole, at the first one refused, and after the last.
    bool end = refused < to;
    int64_t position = -1;  // where reads in order go on
    std::optional<Status> read_error;
    const int64_t before = k;
    while (!failure && k < refused && SlotOf(k).arrived) {
      Slot& s = SlotOf(k);
      s.arrived = false;
      const int64_t offset = k * chunkSize;
      StatusOr<size_t> chunk =
          FinishDirect(file_, *direct_, before_read_, s.buf, kChunk, base_,
                       offset, s.result);
      if (!chunk.ok()) {
        read_error = chunk.status();
        break;
      }
      if (*chunk == 0) {
        // The file ends at this chunk's start; reads in order find that.
        end = true;
        position = offset;
        break;
      }
      if (*chunk < kChunk) {
        if (k == 0) {
          std::memset(s.buf + *chunk, 0, kChunk - *chunk);
        } else {
          const Slot& prev = SlotOf(k - 1);
          std::memcpy(s.buf + *chunk, prev.buf + *chunk, kChunk - *chunk);
        }
      }
      s.got = *chunk;
      counter_.Add(static_cast<int64_t>(*chunk));
      ++k;
      if (*chunk < kChunk || !direct_->on() || k >= n_) {
        end = true;
        position = offset + static_cast<int64_t>(*chunk);
        break;
      }
    }
    if (end && position < 0) position = k * chunkSize;
    if (end || read_error) {
      // Reads still in flight belong to chunks after the end; their slots
      // are free again only once the kernel is done with them.
      if (!queue_->Drain()) failure = Error(kHashFailed);
      if (!read_error && !failure) {
        (void)::lseek(file_.fd(), base_ + position, SEEK_SET);
      }
    }

    lock.lock();
    for (int64_t c = before; c < k; ++c) SlotOf(c).hashed = false;
    read_ = k;
    if (read_error) {
      Fail(*read_error, /*read_failure=*/true);
    } else if (failure) {
      Fail(*failure);
    } else if (end) {
      direct_on_ = false;
      submitted_ = read_;
      offset_ = position;
    }
    reading_ = false;
    ready_.notify_all();
    return progress || k > before;
  }

  void HashGroup(std::unique_lock<std::mutex>& lock) {
    const int64_t first = grouped_;
    const int count =
        static_cast<int>(std::min<int64_t>(read_ - first, lanes_));
    grouped_ += count;
    lock.unlock();
    const uint8_t* data[kMaxLanes];
    for (int i = 0; i < count; ++i) data[i] = SlotOf(first + i).buf;
    Digest digests[kMaxLanes];
    MultiHasher hasher(kernel_, count);
    bool ok = hasher.Update(data, kChunk) && hasher.Final(digests);
    lock.lock();
    for (int i = 0; i < count; ++i) {
      SlotOf(first + i).digest = digests[i];
      SlotOf(first + i).hashed = true;
    }
    if (!ok) Fail(Error(kHashFailed));
    // Chunk digests enter the outer state in index order.
    while (fed_ < read_ && SlotOf(fed_).hashed) {
      const Digest& next = SlotOf(fed_).digest;
      if (!outer_.Update(next.data(), next.size())) Fail(Error(kHashFailed));
      ++fed_;
    }
    ready_.notify_all();
  }

  const int64_t n_;
  const int64_t base_;  // the file's offset where the pass began; -1: none
  File& file_;
  const bool want_whole_;
  const Kernel kernel_;
  const int64_t lanes_;
  PageBuffer memory_;  // the slots' buffers, in one mapping
  std::vector<Slot> slots_;
  Hasher outer_;
  Hasher whole_hasher_;
  ReadCounter& counter_;
  const ReadHook& before_read_;
  DirectReads* const direct_;
  int depth_ = 0;
  // Declared after memory_, so destroyed first: its destructor waits for
  // the reads still in flight into the slots.
  std::unique_ptr<ReadQueue> queue_;
  // Written only by the one thread reading at the time.
  int64_t offset_ = 0;

  std::mutex mu_;
  std::condition_variable ready_;
  int64_t read_ = 0;     // chunks read
  int64_t grouped_ = 0;  // chunks whose hashing a thread has taken
  int64_t fed_ = 0;      // chunk digests fed to outer_
  int64_t whole_ = 0;    // chunks fed to whole_hasher_
  bool reading_ = false;
  bool whole_busy_ = false;
  bool eof_ = false;
  bool failed_ = false;
  bool read_failed_ = false;
  // Direct reads are on; chunks below submitted_ were submitted.
  bool direct_on_ = false;
  int64_t submitted_ = 0;
  Status error_;
};

// The segment pass (see the top of this file).
class SegmentPass {
 public:
  SegmentPass(int64_t n, int64_t base, File& file, Kernel kernel,
              size_t segment, int threads, int steps, ReadCounter& counter,
              const ReadHook& before_read, DirectReads* direct)
      : n_(n),
        base_(base),
        file_(file),
        kernel_(kernel),
        lanes_(KernelLanes(kernel)),
        groups_((n + lanes_ - 1) / lanes_),
        segment_(segment),
        steps_(steps),
        ring_(static_cast<size_t>(2 * threads * (steps > 1 ? 2 : 1))),
        counter_(counter),
        before_read_(before_read),
        direct_(direct) {}

  void Work() {
    Thread t;
    const size_t step_bytes = static_cast<size_t>(lanes_) * segment_;
    t.segments = PageBuffer::Zeroed(static_cast<size_t>(steps_) * step_bytes);
    if (t.segments.data() == nullptr) {
      std::lock_guard lock(mu_);
      Fail(Error(kHashFailed));
      ready_.notify_all();
      return;
    }
    for (int i = 0; i < steps_; ++i) {
      t.steps[i].buf = t.segments.data() + static_cast<size_t>(i) * step_bytes;
    }
    if (steps_ > 1 && direct_ != nullptr) {
      t.queue = direct_->NewQueue(steps_ * static_cast<int>(lanes_));
    }
    const int steps_per_chunk = static_cast<int>(kChunk / segment_);
    while (true) {
      // Steps are read ahead of the one hashed while there is room, in the
      // group held or in the next one.
      while (t.in_pipe < steps_) {
        GroupWork* group = t.starting;
        if (group == nullptr) {
          group = Take(t, /*wait=*/t.in_pipe == 0);
          if (group == nullptr) break;
          t.starting = group;
        }
        StartStep(t, *group);
        if (group->stopped || group->started == steps_per_chunk) {
          t.starting = nullptr;
        }
        if (group->stopped && group->pending == 0) Finish(t, *group);
      }
      if (t.in_pipe == 0) return;
      Step& head = t.steps[t.head];
      if (!Complete(t, head)) return;
      GroupWork& group = *head.group;
      Look(group, head);
      t.head = (t.head + 1) % steps_;
      --t.in_pipe;
      --group.pending;
      if (group.pending == 0 &&
          (group.stopped || group.started == steps_per_chunk)) {
        Finish(t, group);
      }
    }
  }

  // After every thread has returned from Work. Reads once more to see
  // whether the file goes on past the last chunk fed.
  bool read_failed() const { return read_failed_; }
  StatusOr<FileDigests> Result() {
    if (failed_) return error_;
    const int64_t end = ended_ ? end_offset_ : n_ * chunkSize;
    uint8_t probe;
    if (before_read_) before_read_(end);
    StatusOr<size_t> more = ReadAt(file_, &probe, 1, base_ + end);
    if (!more.ok()) {
      read_failed_ = true;
      return more.status();
    }
    if (*more > 0) return GrewError(file_);
    // Where one read after another would have left the file.
    (void)::lseek(file_.fd(), base_ + end, SEEK_SET);
    FileDigests out;
    out.bytes_read = counter_.total();
    Digest d;
    if (!outer_.Final(d)) return Error(kHashFailed);
    out.chunk = ToBytes(d);
    return out;
  }

 private:
  // What a thread found for one group.
  struct GroupResult {
    bool done = false;
    bool abandoned = false;
    int lanes = 0;
    int64_t got[kMaxLanes] = {};  // bytes of each chunk; < chunkSize: ends
    int error_lane = -1;          // the lowest lane that failed
    Status error;
    bool read_error = false;  // error is a failed read (printed as such)
    bool hash_failed = false;
    Digest digest[kMaxLanes];
  };

  // A group that a thread holds, from taking it until its result is in the
  // ring.
  struct GroupWork {
    bool held = false;
    int64_t g = 0;
    int count = 0;
    // Lanes up to `last` are looked at; the lanes after it lie past the end.
    int last = 0;
    // The lowest lane whose read came short; -1 for none.
    int short_lane = -1;
    bool open[kMaxLanes] = {};
    int started = 0;       // steps whose reads were started
    int pending = 0;       // of those, steps not yet hashed
    bool stopped = false;  // abandoned: no more steps are started
    std::optional<MultiHasher> hasher;
    GroupResult* result = nullptr;
  };

  // The reads of segment `at` of a group's lanes, into one step buffer.
  struct Step {
    GroupWork* group = nullptr;
    size_t at = 0;
    uint8_t* buf = nullptr;
    int pending = 0;  // direct reads in flight
    int64_t got[kMaxLanes] = {};
    Status error[kMaxLanes];  // not ok: the lane's read failed
  };

  // A thread's own buffers, reads and groups.
  struct Thread {
    PageBuffer segments;  // the step buffers
    // The chunk that ends the file short (made when needed).
    std::unique_ptr<uint8_t[]> last;
    // Declared after the buffers, so destroyed first: its destructor waits
    // for the reads still in flight into them.
    std::unique_ptr<ReadQueue> queue;
    Step steps[kMaxDirectSteps];
    int head = 0;     // the oldest step held
    int in_pipe = 0;  // steps held
    GroupWork groups[2];
    GroupWork* starting = nullptr;  // the group whose steps are being started
  };

  // No chunk after `chunk` can matter.
  void LowerEndBound(int64_t chunk) {
    int64_t now = end_bound_.load();
    while (chunk < now && !end_bound_.compare_exchange_weak(now, chunk)) {
    }
  }

  // The next group for thread t, waiting for room in the ring only when
  // wait is true; null when none is left, the pass failed or t holds two.
  GroupWork* Take(Thread& t, bool wait) {
    GroupWork* group = nullptr;
    for (GroupWork& candidate : t.groups) {
      if (!candidate.held) group = &candidate;
    }
    if (group == nullptr) return nullptr;
    std::unique_lock lock(mu_);
    while (true) {
      if (failed_ || next_group_ >= groups_ ||
          next_group_ * lanes_ > end_bound_.load()) {
        return nullptr;
      }
      if (next_group_ < fed_groups_ + static_cast<int64_t>(ring_.size())) {
        break;
      }
      if (!wait) return nullptr;
      ready_.wait(lock);
    }
    const int64_t g = next_group_++;
    lock.unlock();
    const int64_t first = g * lanes_;
    group->held = true;
    group->g = g;
    group->count = static_cast<int>(std::min<int64_t>(lanes_, n_ - first));
    group->last = group->count - 1;
    group->short_lane = -1;
    std::fill_n(group->open, group->count, true);
    group->started = 0;
    group->pending = 0;
    group->stopped = false;
    group->hasher.emplace(kernel_, group->count);
    GroupResult& r = ring_[static_cast<size_t>(g) % ring_.size()];
    r.abandoned = false;
    r.lanes = group->count;
    r.error_lane = -1;
    r.read_error = false;
    r.hash_failed = false;
    std::fill_n(r.got, group->count, 0);
    group->result = &r;
    if (!(t.queue && direct_->on())) {
      // The group reads several places of the file at once, which the
      // kernel's read-ahead of one sequential stream does not foresee.
      (void)::posix_fadvise(file_.fd(), base_ + first * chunkSize,
                            group->count * chunkSize, POSIX_FADV_WILLNEED);
    }
    return group;
  }

  // Starts the reads of the group's next step: direct ones go in flight,
  // buffered ones are made at once. A group past a chunk that ends the file
  // is stopped instead.
  void StartStep(Thread& t, GroupWork& group) {
    const int64_t first = group.g * lanes_;
    if (first > end_bound_.load()) {
      group.stopped = true;
      group.result->abandoned = true;
      return;
    }
    const int index = (t.head + t.in_pipe) % steps_;
    Step& s = t.steps[index];
    s.group = &group;
    s.at = static_cast<size_t>(group.started) * segment_;
    s.pending = 0;
    ++group.started;
    ++group.pending;
    ++t.in_pipe;
    std::fill_n(s.got, group.count, 0);
    for (int i = 0; i < group.count; ++i) s.error[i] = OkStatus();
    bool direct = t.queue && direct_->on();
    ReadQueue::Read reads[kMaxLanes];
    int lane_of[kMaxLanes];
    int count = 0;
    for (int i = 0; i < group.count; ++i) {
      if (!group.open[i] || i > group.last) continue;
      const int64_t offset =
          (first + i) * chunkSize + static_cast<int64_t>(s.at);
      uint8_t* own = s.buf + static_cast<size_t>(i) * segment_;
      if (before_read_) before_read_(offset);
      if (direct) {
        if (direct_->Fault(DirectStep::kSubmit, offset) == 0) {
          reads[count] = {direct_->fd(), own, segment_, base_ + offset,
                          static_cast<uint64_t>(index * kMaxLanes + i)};
          lane_of[count++] = i;
          continue;
        }
        direct_->Refused();
        direct = false;
      }
      StatusOr<size_t> got = ReadAt(file_, own, segment_, base_ + offset);
      if (got.ok()) {
        s.got[i] = static_cast<int64_t>(*got);
        if (*got == segment_) continue;
      } else {
        s.error[i] = got.status();
      }
      // Looked at in lane order, this lane ends the group's reads, so the
      // lanes after it are not needed.
      break;
    }
    if (count == 0) return;
    int error = 0;
    const int taken = t.queue->Submit(reads, count, &error);
    s.pending = taken;
    if (taken == count) return;
    direct_->Refused();
    for (int j = taken; j < count; ++j) {
      const int i = lane_of[j];
      StatusOr<size_t> got =
          ReadAt(file_, reads[j].buf, segment_, reads[j].offset);
      if (got.ok()) {
        s.got[i] = static_cast<int64_t>(*got);
      } else {
        s.error[i] = got.status();
      }
    }
  }

  // Waits for the step's direct reads and finishes each as one buffered
  // read (FinishDirect). False when the queue failed, which fails the pass.
  bool Complete(Thread& t, Step& step) {
    while (step.pending > 0) {
      ReadQueue::Completion done[kMaxLanes * kMaxDirectSteps];
      const int got = t.queue->Reap(1, done, kMaxLanes * kMaxDirectSteps);
      if (got < 0) {
        std::lock_guard lock(mu_);
        Fail(Error(kHashFailed));
        ready_.notify_all();
        return false;
      }
      for (int j = 0; j < got; ++j) {
        Step& s = t.steps[done[j].tag / kMaxLanes];
        const int lane = static_cast<int>(done[j].tag % kMaxLanes);
        --s.pending;
        const int64_t offset = (s.group->g * lanes_ + lane) * chunkSize +
                               static_cast<int64_t>(s.at);
        StatusOr<size_t> read =
            FinishDirect(file_, *direct_, before_read_,
                         s.buf + static_cast<size_t>(lane) * segment_, segment_,
                         base_, offset, done[j].result);
        if (read.ok()) {
          s.got[lane] = static_cast<int64_t>(*read);
        } else {
          s.error[lane] = read.status();
        }
      }
    }
    return true;
  }

  // Looks at a step's reads in lane order and feeds its segments to the
  // lanes.
  void Look(GroupWork& group, const Step& s) {
    GroupResult& r = *group.result;
    int64_t step_bytes = 0;
    const uint8_t* data[kMaxLanes];
    for (int i = 0; i < group.count; ++i) {
      // Lanes that ended or lie past the end hash whatever is there; their
      // digests are never fed as they are.
      data[i] = s.buf + static_cast<size_t>(i) * segment_;
      if (!group.open[i] || i > group.last) continue;
      if (s.error[i].ok()) {
        step_bytes += s.got[i];
        r.got[i] += s.got[i];
        if (s.got[i] == static_cast<int64_t>(segment_)) continue;
        group.short_lane = i;
      } else {
        r.error_lane = i;
        r.error = s.error[i];
        r.read_error = true;
      }
      // The chunk ends here, and the file with it.
      group.open[i] = false;
      group.last = i;
      LowerEndBound(group.g * lanes_ + i);
    }
    if (step_bytes > 0) counter_.Add(step_bytes);
    if (!group.hasher->Update(data, segment_)) r.hash_failed = true;
  }

  // The group's last step was hashed (or it was abandoned): ends its lanes,
  // puts its result in the ring and feeds what can be fed.
  void Finish(Thread& t, GroupWork& group) {
    GroupResult& r = *group.result;
    if (!group.stopped) {
      if (!group.hasher->Final(r.digest)) r.hash_failed = true;
      const int last = group.last;
      if (group.short_lane >= 0 && group.short_lane == last &&
          r.error_lane != last) {
        bool read_error = true;
        Status end = EndChunk(group.g * lanes_ + last, t.last, r.got[last],
                              r.digest[last], read_error);
        if (!end.ok()) {
          r.error_lane = last;
          r.error = std::move(end);
          r.read_error = read_error;
        }
      }
    }
    group.hasher.reset();
    group.held = false;
    std::lock_guard lock(mu_);
    r.done = true;
    while (fed_groups_ < next_group_) {
      GroupResult& next =
          ring_[static_cast<size_t>(fed_groups_) % ring_.size()];
      if (!next.done) break;
      Feed(fed_groups_, next);
      next.done = false;
      ++fed_groups_;
    }
    ready_.notify_all();
  }

  // The chunk k that ended the file with a short read: its length is where
  // the file ends now, and its bytes are that many of its own followed by
  // chunk k-1's from the same offset on (zeros for chunk 0), read afresh
  // into `last` (made when first needed) and hashed in one stream. Reads
  // that come short mean the file shrank again; then the same once more.
  // Sets got and digest; fails with the read error, or (read_error false)
  // as grown when the file reaches past the chunk again.
  Status EndChunk(int64_t k, std::unique_ptr<uint8_t[]>& last, int64_t& got,
                  Digest& digest, bool& read_error) {
    if (!last) last = std::make_unique<uint8_t[]>(kChunk);
    uint8_t* buf = last.get();
    while (true) {
      StatusOr<int64_t> size = file_.Size();
      if (!size.ok()) return size.status();
      const int64_t length = *size - base_ - k * chunkSize;
      if (length <= 0) {
        got = 0;
        return OkStatus();
      }
      if (length >= chunkSize) {
        read_error = false;
        return GrewError(file_);
      }
      const size_t own = static_cast<size_t>(length);
      if (before_read_) before_read_(k * chunkSize);
      StatusOr<size_t> read = ReadAt(file_, buf, own, base_ + k * chunkSize);
      if (!read.ok()) return read.status();
      if (*read < own) continue;
      if (k == 0) {
        std::memset(buf + own, 0, kChunk - own);
      } else {
        const int64_t at = (k - 1) * chunkSize + length;
        if (before_read_) before_read_(at);
        read = ReadAt(file_, buf + own, kChunk - own, base_ + at);
        if (!read.ok()) return read.status();
        if (*read < kChunk - own) continue;
      }
      if (!DigestOf(buf, kChunk, digest)) return Error(kHashFailed);
      got = length;
      return OkStatus();
    }
  }

  // Feeds group g's chunk digests to the outer state in order, up to the
  // chunk that ends the file.
  void Feed(int64_t g, const GroupResult& r) {
    if (ended_ || failed_) return;
    if (r.abandoned || r.hash_failed) {
      // An abandoned group lies past a chunk that ended the file or failed,
      // which was fed first.
      Fail(Error(kHashFailed));
      return;
    }
    for (int i = 0; i < r.lanes; ++i) {
      const int64_t k = g * lanes_ + i;
      if (i == r.error_lane) {
        Fail(r.error, r.read_error);
        return;
      }
      if (r.got[i] > 0 &&
          !outer_.Update(r.digest[i].data(), r.digest[i].size())) {
        Fail(Error(kHashFailed));
        return;
      }
      if (r.got[i] < chunkSize) {
        ended_ = true;
        end_offset_ = k * chunkSize + r.got[i];
        return;
      }
    }
  }

  void Fail(Status error, bool read_failure = false) {
    if (failed_) return;
    failed_ = true;
    error_ = std::move(error);
    read_failed_ = read_failure;
  }

  const int64_t n_;
  const int64_t base_;  // the file's offset where the pass began
  File& file_;
  const Kernel kernel_;
  const int64_t lanes_;
  const int64_t groups_;
  const size_t segment_;
  const int steps_;  // step buffers of each thread
  std::vector<GroupResult> ring_;
  Hasher outer_;
  ReadCounter& counter_;
  const ReadHook& before_read_;
  DirectReads* const direct_;
  // The lowest chunk known to end the file or to have failed.
  std::atomic<int64_t> end_bound_{INT64_MAX};

  std::mutex mu_;
  std::condition_variable ready_;
  int64_t next_group_ = 0;  // groups taken by a thread
  int64_t fed_groups_ = 0;  // groups fed to outer_
  bool ended_ = false;      // a chunk that ends the file was fed
  int64_t end_offset_ = 0;  // where it ends
  bool failed_ = false;
  bool read_failed_ = false;
  Status error_;
};

// Runs Work() of pass on every thread of pool and waits for all of them.
template <typename Pass>
void RunOn(parallel::WorkerPool& pool, int threads, Pass& pass) {
  for (int i = 0; i < threads; ++i) {
    // The pool was made for these tasks: a submission cannot be refused.
    (void)pool.Submit([&pass] { pass.Work(); });
  }
  pool.Release();
}

// Direct reads for a pass over [base, base + size) of file, when tuning and
// the page cache call for them and the file can be reopened so (see the top
// of this file); null for buffered reads. Tells report what it found.
std::unique_ptr<DirectReads> ChooseReads(File& file, int64_t base, int64_t size,
                                         bool aligned, const PassTuning& tuning,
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
      tuning.direct_fault ? tuning.direct_fault(DirectStep::kOpen, -1) : 0;
  DirectFile direct = fault == 0 ? DirectFile::Open(file.fd()) : DirectFile();
  if (!direct.is_open()) {
    // Anything but a regular file or a block device reads as it always did.
    report.fell_back = fault != 0 || direct.error() != ENODEV;
    return nullptr;
  }
  report.direct = true;
  return std::make_unique<DirectReads>(std::move(direct), tuning.queue,
                                       tuning.direct_fault);
}

}  // namespace

int64_t ChunkCount(int64_t size) {
  return size / chunkSize + (size % chunkSize != 0 ? 1 : 0);
}

StatusOr<FileDigests> DigestPass(int64_t size, File& file,
                                 const PassRequest& request,
                                 const PassTuning& tuning) {
  ReadReport unreported;
  ReadReport& report = tuning.report != nullptr ? *tuning.report : unreported;
  report = ReadReport();
  AdviseSequential(file);
  if (!request.chunk) {
    int64_t bytes_read = 0;
    StatusOr<Bytes> whole = WholeOnly(file, request.progress, bytes_read);
    if (!whole.ok()) return whole.status();
    return FileDigests{std::move(*whole), {}, bytes_read};
  }
  const int64_t n = ChunkCount(size);
  if (n <= 0 && request.whole) {
    // The same order as digesting the whole file first and the chunks after:
    // the file is read, then the chunk pool refuses the size.
    int64_t bytes_read = 0;
    StatusOr<Bytes> whole = WholeOnly(file, request.progress, bytes_read);
    if (!whole.ok()) return whole.status();
  }
  const Kernel kernel = ResolveKernel(tuning.kernel);
  const int64_t lanes = KernelLanes(kernel);
  const int64_t base = n > 0 ? ::lseek(file.fd(), 0, SEEK_CUR) : -1;
  const bool segmented = !request.whole && base >= 0 && tuning.segment > 0 &&
                         tuning.segment % kBlockSize == 0 &&
                         kChunk % tuning.segment == 0;
  // Threads: one per group at most, and never more than kMaxGroupsInFlight,
  // which bounds the buffers whatever the number of processors.
  int64_t threads =
      tuning.workers > 0 ? tuning.workers : parallel::ParallelWorkers();
  threads = std::min<int64_t>(threads, kMaxGroupsInFlight);
  threads = std::max<int64_t>(
      std::min(threads, segmented ? (n + lanes - 1) / lanes : n), 0);
  StatusOr<std::unique_ptr<parallel::WorkerPool>> pool =
      parallel::WorkerPool::New(
          static_cast<int>(threads),
          static_cast<size_t>(std::max<int64_t>(threads, 1)));
  if (!pool.ok()) {
    PrintLine({pool.status()});
    return pool.status();
  }

  ReadCounter counter(request.progress);
  bool read_failed = false;
  StatusOr<FileDigests> result = Error(kHashFailed);
  const int buffers = std::max(tuning.buffers_per_worker, 1);
  // Never more slots than chunks: a small file needs no more.
  const size_t slots = static_cast<size_t>(
      std::min<int64_t>(lanes > 1 ? lanes * buffers : threads * buffers,
                        std::max<int64_t>(n, 1)));
  // Direct reads need aligned buffers and offsets, and a slot pass needs a
  // second slot to restore a short chunk's tail from.
  std::unique_ptr<DirectReads> direct = ChooseReads(
      file, base, size,
      segmented ? tuning.segment % kDirectAlign == 0 : slots >= 2 || n == 1,
      tuning, report);
  if (segmented) {
    int steps = 1;
    if (direct) {
      const size_t step_bytes = static_cast<size_t>(lanes) * tuning.segment;
      const size_t fit =
          kDirectStepBudget / (static_cast<size_t>(threads) * step_bytes);
      steps = tuning.direct_steps > 0
                  ? std::min(tuning.direct_steps, kMaxDirectSteps)
                  : static_cast<int>(std::min<size_t>(
                        fit, static_cast<size_t>(kMaxDirectSteps)));
      steps = std::max(steps, 2);
    }
    SegmentPass pass(n, base, file, kernel, tuning.segment,
                     static_cast<int>(threads), steps, counter,
                     tuning.before_read, direct.get());
    RunOn(**pool, static_cast<int>(threads), pass);
    result = pass.Result();
    read_failed = pass.read_failed();
  } else {
    SlotPass pass(n, base, file, request.whole, kernel, slots, counter,
                  tuning.before_read, direct.get());
    RunOn(**pool, static_cast<int>(threads), pass);
    result = pass.Result();
    read_failed = pass.read_failed();
  }
  if (direct) {
    report.fell_back = report.fell_back || direct->fell_back();
    report.direct_bytes = direct->bytes();
    report.queue = direct->used();
  }
  if (!result.ok() && read_failed && request.print_read_error) {
    PrintLine({"Read file error!", result.status()});
  }
  return result;
}

}  // namespace tolvex::sha256

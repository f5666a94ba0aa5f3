// The file digest engine: one read of a file for the whole-file digest, the
// chunk digest, or both.
//
// Chunks are hashed in groups: group g is chunks g*L to g*L+L-1, where L is
// the lanes of the kernel (16 for AVX-512, 8 for AVX2, 1 for one OpenSSL
// stream); the last group may have fewer chunks, and a group of one goes to
// one OpenSSL stream. Two ways of reading share this:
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
// thread owns one buffer of L x segment bytes and takes whole groups, at
// most kMaxGroupsInFlight threads, so memory never grows with the number of
// processors. For each segment s of the chunk (0, segment, 2 x segment ...)
// it reads segment s of every chunk of its group, lane by lane in chunk
// order, at the chunk's fixed offset (pread), then feeds the segments to
// the lanes. Reads of a chunk go up in offset, reads of one group up in
// (segment, lane), and any number of threads read at once.
// - The buffer belongs to its thread alone; it is rewritten at each segment.
// - A lane ends at its first short read (or an error); the lanes after the
//   lowest ended lane of the group are never read again: their chunks lie
//   past the end of the file and cannot matter.
// - Stale tail: the chunk k that ends short is hashed apart, after the
//   group's segments: its length is where the file ends at that moment
//   (fstat), and its bytes are that many of its own followed by chunk k-1's
//   from the same offset on (zeros for chunk 0), read afresh into a buffer
//   of the thread made when first needed; its lane's digest is replaced.
//   If one of these reads comes short the file shrank again, and the same
//   is done once more.
// - Groups whose first chunk lies past a chunk known to end the file or to
//   have failed are abandoned: nothing past that chunk can matter.
// - Results enter the outer state in group order from a ring of 2 x threads
//   group results; a thread takes group g only while g is within the ring
//   of the next group to feed.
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
#include <vector>

#include "base/page_buffer.h"
#include "base/print.h"
#include "parallel/cpu_limit.h"
#include "parallel/worker_pool.h"
#include "sha256/blocks.h"
#include "sha256/hasher.h"

namespace tolvex::sha256 {
namespace {

constexpr char kHashFailed[] = "failed to sha256 file";
// The whole-file digest alone reads in blocks of this size.
constexpr size_t kWholeBlock = 8 << 20;
constexpr size_t kChunk = static_cast<size_t>(chunkSize);
constexpr int kMaxLanes = 16;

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
  SlotPass(int64_t n, File& file, bool whole, Kernel kernel, size_t slots,
           ReadCounter& counter, const ReadHook& before_read)
      : n_(n),
        file_(file),
        want_whole_(whole),
        kernel_(kernel),
        lanes_(KernelLanes(kernel)),
        memory_(PageBuffer::Zeroed(slots * kChunk)),
        slots_(slots),
        counter_(counter),
        before_read_(before_read) {
    if (memory_.data() == nullptr) {
      Fail(Error(kHashFailed));
      return;
    }
    for (size_t i = 0; i < slots_.size(); ++i) {
      slots_[i].buf = memory_.data() + i * kChunk;
    }
  }

  void Work() {
    std::unique_lock lock(mu_);
    while (!failed_) {
      if (want_whole_ && !whole_busy_ && whole_ < read_) {
        UpdateWhole(lock);
      } else if (!reading_ && !eof_ && SlotFree(read_)) {
        ReadNext(lock);
      } else if (GroupReady()) {
        HashGroup(lock);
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
  Status error_;
};

// The segment pass (see the top of this file).
class SegmentPass {
 public:
  SegmentPass(int64_t n, int64_t base, File& file, Kernel kernel,
              size_t segment, int threads, ReadCounter& counter,
              const ReadHook& before_read)
      : n_(n),
        base_(base),
        file_(file),
        kernel_(kernel),
        lanes_(KernelLanes(kernel)),
        groups_((n + lanes_ - 1) / lanes_),
        segment_(segment),
        ring_(static_cast<size_t>(2 * threads)),
        counter_(counter),
        before_read_(before_read) {}

  void Work() {
    Buffers buffers{PageBuffer::Zeroed(static_cast<size_t>(lanes_) * segment_),
                    nullptr};
    std::unique_lock lock(mu_);
    if (buffers.segments.data() == nullptr) {
      Fail(Error(kHashFailed));
      ready_.notify_all();
      return;
    }
    while (!failed_ && next_group_ < groups_ &&
           next_group_ * lanes_ <= end_bound_.load()) {
      if (next_group_ >= fed_groups_ + static_cast<int64_t>(ring_.size())) {
        ready_.wait(lock);
        continue;
      }
      const int64_t g = next_group_++;
      GroupResult& result = ring_[static_cast<size_t>(g) % ring_.size()];
      lock.unlock();
      HashGroup(g, buffers, result);
      lock.lock();
      result.done = true;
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
  // A thread's own buffers: the segments of its group's lanes, and the
  // chunk that ends the file short (made when needed).
  struct Buffers {
    PageBuffer segments;
    std::unique_ptr<uint8_t[]> last;
  };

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

  // No chunk after `chunk` can matter.
  void LowerEndBound(int64_t chunk) {
    int64_t now = end_bound_.load();
    while (chunk < now && !end_bound_.compare_exchange_weak(now, chunk)) {
    }
  }

  // The chunk k that ended the file with a short read: its length is where
  // the file ends now, and its bytes are that many of its own followed by
  // chunk k-1's from the same offset on (zeros for chunk 0), read afresh
  // into buffers.last and hashed in one stream. Reads that come short mean
  // the file shrank again; then the same once more. Sets got and digest;
  // fails with the read error, or (read_error false) as grown when the file
  // reaches past the chunk again.
  Status EndChunk(int64_t k, Buffers& buffers, int64_t& got, Digest& digest,
                  bool& read_error) {
    if (!buffers.last) buffers.last = std::make_unique<uint8_t[]>(kChunk);
    uint8_t* buf = buffers.last.get();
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

  void HashGroup(int64_t g, Buffers& buffers, GroupResult& r) {
    const int64_t first = g * lanes_;
    const int count = static_cast<int>(std::min<int64_t>(lanes_, n_ - first));
    const size_t segment = segment_;
    r.abandoned = false;
    r.lanes = count;
    r.error_lane = -1;
    r.read_error = false;
    r.hash_failed = false;
    std::fill_n(r.got, count, 0);
    // Lanes up to `last` are read; the lanes after it lie past the end.
    int last = count - 1;
    // The lowest lane whose read came short; -1 for none.
    int short_lane = -1;
    bool open[kMaxLanes];
    std::fill_n(open, count, true);
    // The group reads several places of the file at once, which the
    // kernel's read-ahead of one sequential stream does not foresee.
    (void)::posix_fadvise(file_.fd(), base_ + first * chunkSize,
                          count * chunkSize, POSIX_FADV_WILLNEED);
    MultiHasher hasher(kernel_, count);
    for (size_t at = 0; at < kChunk; at += segment) {
      if (first > end_bound_.load()) {
        r.abandoned = true;
        return;
      }
      int64_t step_bytes = 0;
      const uint8_t* data[kMaxLanes];
      for (int i = 0; i < count; ++i) {
        uint8_t* own =
            buffers.segments.data() + static_cast<size_t>(i) * segment;
        data[i] = own;
        // Lanes that ended or lie past the end hash whatever is there; their
        // digests are never fed as they are.
        if (!open[i] || i > last) continue;
        const int64_t offset =
            (first + i) * chunkSize + static_cast<int64_t>(at);
        if (before_read_) before_read_(offset);
        StatusOr<size_t> got = ReadAt(file_, own, segment, base_ + offset);
        if (got.ok()) {
          step_bytes += static_cast<int64_t>(*got);
          r.got[i] += static_cast<int64_t>(*got);
          if (*got == segment) continue;
          short_lane = i;
        } else {
          r.error_lane = i;
          r.error = got.status();
          r.read_error = true;
        }
        // The chunk ends here, and the file with it.
        open[i] = false;
        last = i;
        LowerEndBound(first + i);
      }
      if (step_bytes > 0) counter_.Add(step_bytes);
      if (!hasher.Update(data, segment)) r.hash_failed = true;
    }
    if (!hasher.Final(r.digest)) r.hash_failed = true;
    if (short_lane >= 0 && short_lane == last && r.error_lane != last) {
      bool read_error = true;
      Status end = EndChunk(first + last, buffers, r.got[last], r.digest[last],
                            read_error);
      if (!end.ok()) {
        r.error_lane = last;
        r.error = std::move(end);
        r.read_error = read_error;
      }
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
  std::vector<GroupResult> ring_;
  Hasher outer_;
  ReadCounter& counter_;
  const ReadHook& before_read_;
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

}  // namespace

int64_t ChunkCount(int64_t size) {
  return size / chunkSize + (size % chunkSize != 0 ? 1 : 0);
}

StatusOr<FileDigests> DigestPass(int64_t size, File& file,
                                 const PassRequest& request,
                                 const PassTuning& tuning) {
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
  if (segmented) {
    SegmentPass pass(n, base, file, kernel, tuning.segment,
                     static_cast<int>(threads), counter, tuning.before_read);
    RunOn(**pool, static_cast<int>(threads), pass);
    result = pass.Result();
    read_failed = pass.read_failed();
  } else {
    // Never more slots than chunks: a small file needs no more.
    const size_t slots = static_cast<size_t>(
        std::min<int64_t>(lanes > 1 ? lanes * buffers : threads * buffers,
                          std::max<int64_t>(n, 1)));
    SlotPass pass(n, file, request.whole, kernel, slots, counter,
                  tuning.before_read);
    RunOn(**pool, static_cast<int>(threads), pass);
    result = pass.Result();
    read_failed = pass.read_failed();
  }
  if (!result.ok() && read_failed && request.print_read_error) {
    PrintLine({"Read file error!", result.status()});
  }
  return result;
}

}  // namespace tolvex::sha256

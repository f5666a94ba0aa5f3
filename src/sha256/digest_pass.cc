#include "sha256/digest_pass.h"

#include <fcntl.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/print.h"
#include "sha256/cpu_limit.h"
#include "sha256/hasher.h"
#include "sha256/worker_pool.h"

namespace tolvex::sha256 {
namespace {

constexpr char kHashFailed[] = "failed to sha256 file";
// The whole-file digest alone reads in blocks of this size.
constexpr size_t kWholeBlock = 8 << 20;
constexpr size_t kChunk = static_cast<size_t>(chunkSize);

Bytes ToBytes(const Digest& d) { return Bytes(d.begin(), d.end()); }

void AdviseSequential(File& file) {
  // Only a hint for read-ahead; a file that refuses it reads all the same.
  (void)::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

StatusOr<Bytes> WholeOnly(File& file, const ProgressFn& progress,
                          int64_t& bytes_read) {
  Hasher hasher;
  auto block = std::make_unique<uint8_t[]>(kWholeBlock);
  while (true) {
    StatusOr<size_t> got = file.Read(block.get(), kWholeBlock);
    if (!got.ok()) return got.status();
    if (*got == 0) break;
    bytes_read += static_cast<int64_t>(*got);
    if (progress) progress(bytes_read);
    if (!hasher.Update(block.get(), *got)) return Error(kHashFailed);
  }
  Digest d;
  if (!hasher.Final(d)) return Error(kHashFailed);
  return ToBytes(d);
}

// One read of the file for the chunk digest and, when asked, the whole-file
// digest. Chunk k is read into slot k % slots. Every thread of the pass runs
// Work(), which takes whatever job is ready, by priority: the next update of
// the whole-file digest (the longest chain of work, which nothing else can
// shorten), the next read, then the hashing of a chunk already read. So no
// thread waits while there is work, and no more threads run than the
// process has processors for.
class ChunkPass {
 public:
  ChunkPass(int64_t n, File& file, bool whole, size_t slots,
            const ProgressFn& progress)
      : n_(n),
        file_(file),
        want_whole_(whole),
        slots_(slots),
        progress_(progress) {
    for (Slot& s : slots_) s.buf = std::make_unique<uint8_t[]>(kChunk);
  }

  void Work() {
    std::unique_lock lock(mu_);
    while (!failed_) {
      if (want_whole_ && !whole_busy_ && whole_ < read_) {
        UpdateWhole(lock);
      } else if (!reading_ && !eof_ && SlotFree(read_)) {
        ReadNext(lock);
      } else if (hash_taken_ < read_) {
        HashNext(lock);
      } else if (eof_) {
        // Whatever is left is in the hands of other threads.
        return;
      } else {
        ready_.wait(lock);
      }
    }
  }

  // After every thread has returned from Work.
  bool failed() const { return failed_; }
  const Status& error() const { return error_; }
  bool read_failed() const { return read_failed_; }
  StatusOr<FileDigests> Result() {
    if (failed_) return error_;
    FileDigests out;
    out.bytes_read = bytes_read_;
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
    std::unique_ptr<uint8_t[]> buf;
    size_t got = 0;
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
    bool ok = whole_hasher_.Update(s.buf.get(), s.got);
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
    StatusOr<size_t> got = file_.Read(s.buf.get(), kChunk);
    // Reads are never concurrent, so neither are the progress calls.
    if (got.ok() && *got > 0) {
      bytes_read_ += static_cast<int64_t>(*got);
      if (progress_) progress_(bytes_read_);
    }
    // A chunk is always the whole buffer. After a short read the rest of it
    // must hold what one reused read buffer would hold there: the previous
    // chunk's bytes, still intact since no other read runs meanwhile (zeros
    // before the first read, which a fresh buffer holds).
    if (got.ok() && *got > 0 && *got < kChunk && k > 0 && k < n_) {
      Slot& prev = SlotOf(k - 1);
      if (&prev != &s) {
        std::memcpy(s.buf.get() + *got, prev.buf.get() + *got, kChunk - *got);
      }
    }
    lock.lock();
    reading_ = false;
    if (!got.ok()) {
      Fail(got.status(), /*read_failure=*/true);
    } else if (*got == 0) {
      eof_ = true;
    } else if (k >= n_) {
      Fail(Error("file " + file_.name() + " grew while it was hashed"));
    } else {
      s.got = *got;
      s.hashed = false;
      ++read_;
    }
    ready_.notify_all();
  }

  void HashNext(std::unique_lock<std::mutex>& lock) {
    Slot& s = SlotOf(hash_taken_++);
    lock.unlock();
    Digest d;
    bool ok = DigestOf(s.buf.get(), kChunk, d);
    lock.lock();
    s.digest = d;
    s.hashed = true;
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
  std::vector<Slot> slots_;
  Hasher outer_;
  Hasher whole_hasher_;
  const ProgressFn& progress_;
  // Written only by the one thread reading at the time.
  int64_t bytes_read_ = 0;

  std::mutex mu_;
  std::condition_variable ready_;
  int64_t read_ = 0;        // chunks read
  int64_t hash_taken_ = 0;  // chunks whose hashing a thread has taken
  int64_t fed_ = 0;         // chunk digests fed to outer_
  int64_t whole_ = 0;       // chunks fed to whole_hasher_
  bool reading_ = false;
  bool whole_busy_ = false;
  bool eof_ = false;
  bool failed_ = false;
  bool read_failed_ = false;
  Status error_;
};

}  // namespace

int64_t ChunkCount(int64_t size) {
  return (size >> 20) + (size % chunkSize != 0 ? 1 : 0);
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
  int64_t threads = tuning.workers > 0 ? tuning.workers : ParallelWorkers();
  threads = std::clamp<int64_t>(std::min(threads, n), 0, 1 << 16);
  StatusOr<std::unique_ptr<WorkerPool>> pool =
      WorkerPool::New(static_cast<int>(threads),
                      static_cast<size_t>(std::max<int64_t>(threads, 1)));
  if (!pool.ok()) {
    PrintLine({pool.status()});
    return pool.status();
  }

  const size_t slots =
      static_cast<size_t>(threads * std::max(tuning.buffers_per_worker, 1));
  ChunkPass pass(n, file, request.whole, slots, request.progress);
  for (int64_t i = 0; i < threads; ++i) {
    // The pool was made for these tasks: a submission cannot be refused.
    (void)(*pool)->Submit([&pass] { pass.Work(); });
  }
  // Waits for every thread of the pass.
  (*pool)->Release();
  if (pass.failed() && pass.read_failed() && request.print_read_error) {
    PrintLine({"Read file error!", pass.error()});
  }
  return pass.Result();
}

StatusOr<Bytes> IsoChunkSha256(int64_t size, File& file) {
  StatusOr<FileDigests> d = DigestPass(
      size, file, {.whole = false, .chunk = true, .print_read_error = true});
  if (!d.ok()) return d.status();
  return std::move(d->chunk);
}

StatusOr<FileDigests> Sha256AndChunkSha256(int64_t size, File& file,
                                           bool with_chunk,
                                           const ProgressFn& progress) {
  return DigestPass(size, file,
                    {.whole = true, .chunk = with_chunk, .progress = progress});
}

}  // namespace tolvex::sha256

#include "sha256/digest_pass.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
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

// One chunk buffer and the work pending on it. The reader fills it and
// counts its consumers in pending; each consumer lowers pending when done,
// and the reader reuses the buffer only once pending is back at 0.
struct Slot {
  std::unique_ptr<uint8_t[]> buf;
  size_t got = 0;
  Digest digest{};
  std::atomic<int> pending{0};
};

void Done(Slot& s) {
  if (s.pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    s.pending.notify_all();
  }
}

void AwaitIdle(Slot& s) {
  for (int p; (p = s.pending.load(std::memory_order_acquire)) != 0;) {
    s.pending.wait(p, std::memory_order_acquire);
  }
}

void AdviseSequential(File& file) {
  // Only a hint for read-ahead; a file that refuses it reads all the same.
  (void)::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

StatusOr<Bytes> WholeOnly(File& file) {
  Hasher hasher;
  auto block = std::make_unique<uint8_t[]>(kWholeBlock);
  while (true) {
    StatusOr<size_t> got = file.Read(block.get(), kWholeBlock);
    if (!got.ok()) return got.status();
    if (*got == 0) break;
    if (!hasher.Update(block.get(), *got)) return Error(kHashFailed);
  }
  Digest d;
  if (!hasher.Final(d)) return Error(kHashFailed);
  return ToBytes(d);
}

// One read of the file feeding the chunk digest, and the whole-file digest
// when asked. Chunk i is read into slot i % slots, so buffers are reused in
// reading order and the chunk digests reach the outer state in index order.
class ChunkPass {
 public:
  ChunkPass(int64_t n, File& file, const PassRequest& request, int workers,
            const PassTuning& tuning)
      : n_(n),
        file_(file),
        request_(request),
        workers_(workers),
        tuning_(tuning) {}

  StatusOr<FileDigests> Run() {
    StatusOr<std::unique_ptr<WorkerPool>> pool =
        WorkerPool::New(workers_, slots_count());
    if (!pool.ok()) {
      PrintLine({pool.status()});
      return pool.status();
    }
    pool_ = std::move(*pool);
    if (request_.whole && !tuning_.whole_on_reader) {
      StatusOr<std::unique_ptr<WorkerPool>> wp =
          WorkerPool::New(1, slots_count());
      if (!wp.ok()) {
        PrintLine({wp.status()});
        return wp.status();
      }
      whole_pool_ = std::move(*wp);
    }
    slots_ = std::vector<Slot>(slots_count());
    for (Slot& s : slots_) s.buf = std::make_unique<uint8_t[]>(kChunk);

    Status read = ReadAll();
    // Tasks still queued run to their end before the buffers go away.
    pool_->Release();
    if (whole_pool_) whole_pool_->Release();
    if (!read.ok()) return read;
    while (fed_ < read_) Feed();
    if (failed_.load()) return Error(kHashFailed);

    FileDigests out;
    Digest d;
    if (!outer_.Final(d)) return Error(kHashFailed);
    out.chunk = ToBytes(d);
    if (request_.whole) {
      if (!whole_.Final(d)) return Error(kHashFailed);
      out.whole = ToBytes(d);
    }
    return out;
  }

 private:
  size_t slots_count() const {
    int64_t per = std::max(tuning_.buffers_per_worker, 1);
    return static_cast<size_t>(std::max<int64_t>(1, workers_ * per));
  }

  Slot& SlotOf(int64_t index) {
    return slots_[static_cast<size_t>(index) % slots_.size()];
  }

  // Waits for the oldest unfed chunk and adds its digest to the outer state.
  void Feed() {
    Slot& s = SlotOf(fed_++);
    AwaitIdle(s);
    if (!outer_.Update(s.digest.data(), s.digest.size())) failed_ = true;
  }

  Status ReadAll() {
    Slot* prev = nullptr;
    while (true) {
      while (read_ - fed_ >= static_cast<int64_t>(slots_.size())) Feed();
      Slot& s = SlotOf(read_);
      StatusOr<size_t> got = file_.Read(s.buf.get(), kChunk);
      if (!got.ok()) {
        if (request_.print_read_error) {
          PrintLine({"Read file error!", got.status()});
        }
        return got.status();
      }
      if (*got == 0) return OkStatus();
      if (read_ >= n_) {
        return Error("file " + file_.name() + " grew while it was hashed");
      }
      // A chunk is always the whole buffer. After a short read the rest of it
      // must hold what a single reused read buffer would hold there: the
      // previous chunk's bytes (zeros before the first read, which a fresh
      // buffer already holds).
      if (*got < kChunk && prev != nullptr && prev != &s) {
        std::memcpy(s.buf.get() + *got, prev->buf.get() + *got, kChunk - *got);
      }
      s.got = *got;
      bool whole_here = request_.whole && whole_pool_ == nullptr;
      s.pending.store(whole_pool_ ? 2 : 1, std::memory_order_relaxed);
      Status sub = pool_->Submit([this, &s] {
        if (!DigestOf(s.buf.get(), kChunk, s.digest)) failed_ = true;
        Done(s);
      });
      if (whole_pool_ && sub.ok()) {
        sub = whole_pool_->Submit([this, &s] {
          if (!whole_.Update(s.buf.get(), s.got)) failed_ = true;
          Done(s);
        });
      }
      if (!sub.ok()) return sub;
      if (whole_here && !whole_.Update(s.buf.get(), s.got)) failed_ = true;
      prev = &s;
      ++read_;
    }
  }

  const int64_t n_;
  File& file_;
  const PassRequest request_;
  const int workers_;
  const PassTuning tuning_;
  std::vector<Slot> slots_;
  Hasher outer_;
  Hasher whole_;
  std::atomic<bool> failed_{false};
  int64_t read_ = 0;  // chunks read and submitted
  int64_t fed_ = 0;   // chunk digests added to outer_
  // Declared after the slots so that they are released first on every way
  // out; Run releases them explicitly as well.
  std::unique_ptr<WorkerPool> pool_;
  std::unique_ptr<WorkerPool> whole_pool_;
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
    StatusOr<Bytes> whole = WholeOnly(file);
    if (!whole.ok()) return whole.status();
    return FileDigests{std::move(*whole), {}};
  }
  int64_t n = ChunkCount(size);
  if (n <= 0 && request.whole) {
    // The same order as digesting the whole file first and the chunks after:
    // the file is read, then the chunk pool refuses the size.
    StatusOr<Bytes> whole = WholeOnly(file);
    if (!whole.ok()) return whole.status();
  }
  int64_t workers = tuning.workers > 0 ? tuning.workers : ParallelWorkers();
  workers = std::clamp<int64_t>(std::min(workers, n), 0, INT32_MAX);
  return ChunkPass(n, file, request, static_cast<int>(workers), tuning).Run();
}

StatusOr<Bytes> IsoChunkSha256(int64_t size, File& file) {
  StatusOr<FileDigests> d = DigestPass(
      size, file, {.whole = false, .chunk = true, .print_read_error = true});
  if (!d.ok()) return d.status();
  return std::move(d->chunk);
}

StatusOr<FileDigests> Sha256AndChunkSha256(int64_t size, File& file,
                                           bool with_chunk) {
  return DigestPass(size, file, {.whole = true, .chunk = with_chunk});
}

}  // namespace tolvex::sha256

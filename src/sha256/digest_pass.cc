// The file digest engine: one read of a file for the whole-file digest, the
// chunk digest, or both. This file holds the entry, which chooses how a
// pass reads; each way of reading is told beside its code, with why it
// gives exactly the bytes that one reused buffer read in order (the
// definition of the chunk digest) would hold:
// - slot_pass.cc: the slot pass, the whole-file digest too, or a file that
//   cannot seek;
// - segment_pass.cc: the segment pass, the chunk digest alone of a file
//   that can seek, with the proof for a file that shrinks while it is read;
// - direct_reads.cc: reads around the page cache for both, and why they
//   change none of the above.
// The whole-file digest alone (WholeOnly below) is one OpenSSL stream over
// buffered reads in order.
//
// Chunks are hashed in groups: group g is chunks g*L to g*L+L-1, where L is
// the lanes of the kernel (16 for AVX-512, 8 for AVX2, 1 for one OpenSSL
// stream); the last group may have fewer chunks, and a group of one goes to
// one OpenSSL stream. Both ways of reading share this, and each reads either
// through the page cache (buffered) or around it (direct).
//
// Threads: one per group at most and never more than kMaxGroupsInFlight,
// so that the buffers are bounded whatever the number of processors.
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
#include <cerrno>
#include <memory>
#include <utility>

#include "base/page_buffer.h"
#include "base/print.h"
#include "parallel/cpu_limit.h"
#include "parallel/worker_pool.h"
#include "sha256/blocks.h"
#include "sha256/digest_pass_internal.h"
#include "sha256/hasher.h"

namespace tolvex::sha256 {
namespace internal {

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

}  // namespace internal

namespace {

using internal::kChunk;
using internal::kHashFailed;
using internal::kMaxDirectSteps;

// The whole-file digest alone reads in blocks of this size.
constexpr size_t kWholeBlock = 8 << 20;
// Step buffers of all threads of a segment pass with direct reads together,
// unless each thread needs more for its minimum of two; each thread holds
// at most kMaxDirectSteps.
constexpr size_t kDirectStepBudget = 24 << 20;

void AdviseSequential(File& file) {
  // Only a hint for read-ahead; a file that refuses it reads all the same.
  (void)::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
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
  return internal::ToBytes(d);
}

// Runs Work() of pass on every thread of pool and waits for all of them.
void RunOn(parallel::WorkerPool& pool, int threads, internal::PassWork& pass) {
  for (int i = 0; i < threads; ++i) {
    // The pool was made for these tasks: a submission cannot be refused.
    (void)pool.Submit([&pass] { pass.Work(); });
  }
  pool.Release();
}

// DigestPass, filling report as it goes.
StatusOr<FileDigests> Pass(int64_t size, File& file, const PassRequest& request,
                           const PassTuning& tuning, PassObserver* observer,
                           ReadReport& report) {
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

  internal::ReadCounter counter(request.progress);
  const int buffers = std::max(tuning.buffers_per_worker, 1);
  // Never more slots than chunks: a small file needs no more.
  const size_t slots = static_cast<size_t>(
      std::min<int64_t>(lanes > 1 ? lanes * buffers : threads * buffers,
                        std::max<int64_t>(n, 1)));
  // Direct reads need aligned buffers and offsets, and a slot pass needs a
  // second slot to restore a short chunk's tail from.
  std::unique_ptr<internal::DirectReads> direct = internal::ChooseReads(
      file, base, size,
      segmented ? tuning.segment % kDirectAlign == 0 : slots >= 2 || n == 1,
      tuning, observer, report);
  const internal::PassParts parts{n,       base,     file,        kernel,
                                  counter, observer, direct.get()};
  std::unique_ptr<internal::PassWork> pass;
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
    pass = internal::NewSegmentPass(parts, tuning.segment,
                                    static_cast<int>(threads), steps);
  } else {
    pass = internal::NewSlotPass(parts, request.whole, slots);
  }
  RunOn(**pool, static_cast<int>(threads), *pass);
  StatusOr<FileDigests> result = pass->Result();
  const bool read_failed = pass->read_failed();
  // Its buffers are freed (or kept, see DirectReads::Close) before the
  // report is told.
  pass.reset();
  if (direct) {
    report.fell_back = report.fell_back || direct->fell_back();
    report.direct_bytes = direct->bytes();
    report.queue = direct->used();
    report.kept_bytes = direct->kept();
  }
  if (!result.ok() && read_failed && request.print_read_error) {
    PrintLine({"Read file error!", result.status()});
  }
  return result;
}

}  // namespace

int64_t ChunkCount(int64_t size) {
  return size / chunkSize + (size % chunkSize != 0 ? 1 : 0);
}

StatusOr<FileDigests> DigestPass(int64_t size, File& file,
                                 const PassRequest& request,
                                 const PassTuning& tuning,
                                 PassObserver* observer) {
  ReadReport report;
  StatusOr<FileDigests> result =
      Pass(size, file, request, tuning, observer, report);
  if (observer != nullptr) observer->Report(report);
  return result;
}

}  // namespace tolvex::sha256

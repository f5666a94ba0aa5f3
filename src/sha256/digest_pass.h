#ifndef TOLVEX_SHA256_DIGEST_PASS_H_
#define TOLVEX_SHA256_DIGEST_PASS_H_

#include <cstddef>
#include <cstdint>

#include "base/file.h"
#include "base/status.h"
#include "sha256/cache_probe.h"
#include "sha256/direct_reader.h"
#include "sha256/multi_hasher.h"
#include "sha256/sha256.h"

namespace tolvex::sha256 {

// The number of chunks, and so of digest slots, for a file of size bytes:
// the whole chunks plus one for a partial chunk at the end.
int64_t ChunkCount(int64_t size);

// How a pass with the chunk digest reads the file (a pass for the whole-file
// digest alone, of a file below the chunk threshold, reads buffered).
enum class ReadMode {
  // Direct reads when less than half of the part to read is in the page
  // cache (by PassTuning::probe), buffered reads otherwise.
  kAuto,
  kBuffered,  // through the page cache
  kDirect,    // direct reads whatever is cached, falling back as kAuto's do
};

// Where a test makes direct reading fail: reopening the file, setting up the
// queue of reads, submitting a read, a read's completion, or waiting for the
// reads in flight (from then on every wait of that queue fails and its reads
// stay in flight, as when the kernel fails the wait; the pass fails).
enum class DirectStep { kOpen, kQueue, kSubmit, kComplete, kWait };

// How a pass read the file, for tests and benchmarks.
struct ReadReport {
  CacheState cache;     // what the probe found; used kNone: no probe ran
  bool direct = false;  // direct reads were chosen and set up
  // The kind of queue that put them in flight (kAuto: none was made).
  QueueKind queue = QueueKind::kAuto;
  // A direct read, or setting them up, was refused: the rest of the pass
  // read buffered.
  bool fell_back = false;
  int64_t direct_bytes = 0;  // bytes that direct reads gave
  // Bytes of buffers left mapped for the rest of the process because the
  // reads in flight into them could not be awaited (the kernel may still
  // write there).
  int64_t kept_bytes = 0;
};

// What a test or a benchmark sees of a pass, and the failures a test injects
// into it; passed to DigestPass apart from its tuning, none by default. The
// caller owns it; BeforeRead and DirectFault may run on several threads at
// once. Each default does nothing.
class PassObserver {
 public:
  virtual ~PassObserver() = default;
  // Called before each read with the offset it reads at, counted from where
  // the pass began. For tests that change the file while it is hashed.
  virtual void BeforeRead(int64_t /*offset*/) {}
  // The errno value that the direct step at the given offset (counted from
  // where the pass began; -1 for kOpen, kQueue and kWait) fails with, or 0
  // for none.
  virtual int DirectFault(DirectStep /*step*/, int64_t /*offset*/) { return 0; }
  // Told once, when the pass ends (whatever its result), how it read the
  // file.
  virtual void Report(const ReadReport& /*report*/) {}
};

// How one pass over a file shares out its work and reads.
struct PassTuning {
  // Threads of the pass; 0: as many as the process may use. Never more than
  // there are chunk groups, nor than kMaxGroupsInFlight.
  int workers = 0;
  // When one read serves both digests: chunk buffers per thread for one
  // stream, whole groups of chunk buffers for a vector kernel; reading
  // waits for a free one.
  int buffers_per_worker = 2;
  // How chunks are hashed; kAuto: the fastest kernel of this CPU. Must be
  // available (KernelAvailable).
  Kernel kernel = Kernel::kAuto;
  // Bytes of each chunk that a chunk digest alone reads per lane and step;
  // a multiple of the SHA-256 block (64 bytes) that divides chunkSize (of
  // 4096 for direct reads).
  size_t segment = 128 << 10;
  ReadMode read = ReadMode::kAuto;
  CacheProbe probe = CacheProbe::kAuto;
  // With direct reads, the steps of segments that each thread of a chunk
  // digest alone holds (one hashed, the others read meanwhile), 2 to 4; 0:
  // as many as a fixed budget of memory allows, 2 to 4.
  int direct_steps = 0;
  // How direct reads go in flight.
  QueueKind queue = QueueKind::kAuto;
};

// Threads of a chunk digest alone, whatever the number of processors: each
// holds a buffer of lanes x segment bytes (2 MiB for 16 lanes of 128 KiB)
// per step, one step when reading buffered, two to four when reading
// directly.
inline constexpr int kMaxGroupsInFlight = 8;

// What one pass computes and how it reports.
struct PassRequest {
  bool whole = false;  // the whole-file digest
  bool chunk = false;  // the chunk digest
  // Whether a read failure prints "Read file error!" and the error's text.
  bool print_read_error = false;
  // Told the bytes read so far; empty for none.
  ProgressFn progress;
};

// Reads file once from its current position to its end and computes the
// requested digests, holding a fixed number of buffers whatever the file's
// size and the number of processors. Chunks are hashed in groups, one per
// lane of the kernel. With the whole-file digest (or a file that cannot
// seek) the threads share out the reads (one at a time, in order), the
// group hashing and the whole-file digest's updates; a chunk digest alone
// has each thread read its own group at fixed offsets. Reads around the page
// cache, with several in flight, when most of the file is not cached (see
// PassTuning::read); any refusal of those reads makes the rest buffered.
// Fails with the read error ("read PATH: reason"), with "invalid size for
// pool" (printed) when a chunk digest is asked for size 0, or when the file
// yields more chunks than size allows. Never closes file. The result's
// bytes_read counts every byte read. observer, when not null, is called as
// PassObserver says.
StatusOr<FileDigests> DigestPass(int64_t size, File& file,
                                 const PassRequest& request,
                                 const PassTuning& tuning = {},
                                 PassObserver* observer = nullptr);

}  // namespace tolvex::sha256

#endif  // TOLVEX_SHA256_DIGEST_PASS_H_

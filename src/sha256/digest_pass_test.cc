/*
 * Checks the digest engine against plain computations: Evp hashes bytes with OpenSSL's one-shot
 * SHA-256, and ReferenceChunkDigest builds the chunk digest by hashing a reused 1 MiB buffer once
 * per chunk. Each test writes random bytes to a temporary file, opens it, and runs ChunkCount,
 * IsoChunkSha256, Sha256AndChunkSha256, DigestPass or ProbeCache on it. It compares digests, byte
 * counts and what was printed to standard output, which FdCapture catches. An FnObserver hooks
 * into a pass to truncate or append to the file before a read, to inject direct-read failures, and
 * to keep the ReadReport. KernelPassTest runs its cases once per hashing kernel, over the table of
 * tunings that Ways builds.
 */
#include "sha256/digest_pass.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <vector>

#include "sha256/cache_probe.h"
#include "sha256/sha256.h"
#include "sha256/testing.h"

namespace tolvex::sha256 {
namespace {

using testing::CacheRange;
using testing::DirectReadsWork;
using testing::DropFromCache;
using testing::FdCapture;
using testing::FnObserver;
using testing::IsoChunkSha256;
using testing::KernelTestName;
using testing::RandomBytes;
using testing::Sha256AndChunkSha256;
using testing::Sha256File;
using testing::TempDir;
using testing::WriteBytes;

// The chunk size the tests assume, 1 MiB: ChunkCount's expectations divide by 2^20, as INT64_MAX
// >> 20 shows.
constexpr size_t kC = 1048576;

// SHA-256 of data in one call. A failing EVP_Digest is only recorded as a failed expectation, so
// the test goes on.
Bytes Evp(ByteView data) {
  Bytes out(32);
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(),
                       nullptr),
            1);
  return out;
}

// The chunk digest computed the plain way: one 1 MiB buffer, zeros at first,
// each chunk of the content copied to its start, the whole buffer hashed
// each time; at most max_chunks chunks.
Bytes ReferenceChunkDigest(const Bytes& content, size_t max_chunks) {
  // The buffer is never cleared between chunks, so a short last chunk keeps the previous chunk's
  // tail. For 4 MiB and 10 bytes, the fifth hash covers those 10 bytes, then bytes 10 to the end
  // of the fourth chunk. A file shorter than one chunk is hashed with zeros after it. Every chunk
  // hashes a full kC bytes.
  Bytes buffer(kC, 0);
  Bytes digests;
  // Stops at the content's end or after max_chunks chunks; the tests pass SIZE_MAX, so every chunk
  // counts.
  for (size_t off = 0, i = 0; off < content.size() && i < max_chunks;
       off += kC, ++i) {
    size_t r = std::min(kC, content.size() - off);
    std::memcpy(buffer.data(), content.data() + off, r);
    Bytes d = Evp(buffer);
    digests.insert(digests.end(), d.begin(), d.end());
  }
  // The chunk digest is the SHA-256 of the chunk digests laid end to end, 32 bytes each: five
  // chunks give a 160-byte input. With no content the loop never runs, and the result is the
  // digest of an empty input.
  return Evp(digests);
}

// Opens path and marks a failed open as a test failure with its message; the caller gets the
// opened File.
File OpenOrDie(const std::string& path) {
  StatusOr<File> f = File::Open(path);
  EXPECT_TRUE(f.ok()) << f.status().message();
  return std::move(*f);
}

// Zero bytes give no chunk, and an exact multiple of kC gives no extra partial chunk (4 MiB: 4; 4
// MiB and 10 bytes: 5). The largest size still counts right, where adding kC - 1 before dividing
// would overflow.
TEST(ChunkCountTest, WholeChunksPlusPartial) {
  EXPECT_EQ(ChunkCount(0), 0);
  EXPECT_EQ(ChunkCount(1), 1);
  EXPECT_EQ(ChunkCount(kC - 1), 1);
  EXPECT_EQ(ChunkCount(kC), 1);
  EXPECT_EQ(ChunkCount(4 * kC), 4);
  EXPECT_EQ(ChunkCount(4 * kC + 10), 5);
  EXPECT_EQ(ChunkCount(INT64_MAX), (INT64_MAX >> 20) + 1);
}

// For sizes below, at and between chunk boundaries, including a last chunk a third full, the
// result equals the reference and nothing reaches standard output. Each size rewrites the same
// file, with its bytes seeded by the size.
TEST(IsoChunkSha256Test, MatchesThePlainComputation) {
  TempDir dir;
  for (size_t size :
       {size_t{1}, kC - 1, kC, 4 * kC, 4 * kC + 10, 7 * kC + kC / 3}) {
    Bytes content = RandomBytes(size, static_cast<uint32_t>(size));
    WriteBytes(dir.File("f"), content);
    File f = OpenOrDie(dir.File("f"));
    FdCapture out(1);
    StatusOr<Bytes> got = IsoChunkSha256(static_cast<int64_t>(size), f);
    ASSERT_TRUE(got.ok()) << size << ": " << got.status().message();
    EXPECT_EQ(*got, ReferenceChunkDigest(content, SIZE_MAX)) << size;
    EXPECT_EQ(out.Text(), "") << size;
  }
}

TEST(IsoChunkSha256Test, LastPartialChunkKeepsThePreviousChunksTail) {
  // 4 MiB and 10 bytes: chunk 4 is the last 10 bytes followed by chunk 3
  // from its offset 10, neither 10 bytes alone nor padded with zeros.
  TempDir dir;
  Bytes content = RandomBytes(4 * kC + 10, 7);
  WriteBytes(dir.File("f"), content);
  Bytes digests;
  for (size_t i = 0; i < 4; ++i) {
    Bytes d = Evp(ByteView(content).subspan(i * kC, kC));
    digests.insert(digests.end(), d.begin(), d.end());
  }
  // The expected fifth chunk: its own 10 bytes, then the fourth chunk from offset 10 on, kC bytes
  // in all.
  Bytes last(content.begin() + 4 * kC, content.end());
  last.insert(last.end(), content.begin() + 3 * kC + 10,
              content.begin() + 4 * kC);
  Bytes d4 = Evp(last);
  digests.insert(digests.end(), d4.begin(), d4.end());

  File f = OpenOrDie(dir.File("f"));
  StatusOr<Bytes> got = IsoChunkSha256(4 * kC + 10, f);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, Evp(digests));
}

// Size 0 is refused, with the message both returned and printed. The one-byte read afterwards
// still finds a byte, so no read moved the file position.
TEST(IsoChunkSha256Test, SizeZeroIsRefusedWithoutReading) {
  TempDir dir;
  WriteBytes(dir.File("f"), AsBytes("content"));
  File f = OpenOrDie(dir.File("f"));
  FdCapture out(1);
  StatusOr<Bytes> got = IsoChunkSha256(0, f);
  EXPECT_EQ(got.status().message(), "invalid size for pool");
  EXPECT_EQ(out.Text(), "invalid size for pool\n");
  uint8_t b;
  EXPECT_EQ(*f.Read(&b, 1), 1u) << "nothing may have been read";
}

// The size promises five chunks but the file holds 2 MiB and 5 bytes. The pass stops at the end of
// the file without an error, and the digest covers the three chunks that were read.
TEST(IsoChunkSha256Test, ShrunkFileCoversOnlyTheChunksRead) {
  TempDir dir;
  Bytes content = RandomBytes(2 * kC + 5, 3);
  WriteBytes(dir.File("f"), content);
  File f = OpenOrDie(dir.File("f"));
  StatusOr<Bytes> got = IsoChunkSha256(5 * kC, f);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got, ReferenceChunkDigest(content, SIZE_MAX));
}

// The file has 2 MiB and 100 bytes, so three chunks. A size of 2 MiB, or of 1 MiB and 3 bytes,
// allows only two, so the third chunk makes the pass fail with the grew message.
TEST(IsoChunkSha256Test, GrownFileFails) {
  TempDir dir;
  const std::string path = dir.File("f");
  WriteBytes(path, RandomBytes(2 * kC + 100, 4));
  for (int64_t size : {int64_t{2 * kC}, int64_t{kC + 3}}) {
    File f = OpenOrDie(path);
    StatusOr<Bytes> got = IsoChunkSha256(size, f);
    EXPECT_EQ(got.status().message(),
              "file " + path + " grew while it was hashed")
        << size;
  }
  // More bytes than the size but no more chunks than it allows is fine.
  File f = OpenOrDie(path);
  // A size of 2 MiB and 1 byte allows three chunks, so the 99 bytes past the size fall in the last
  // chunk and the pass succeeds.
  EXPECT_TRUE(IsoChunkSha256(2 * kC + 1, f).ok());
}

// A directory opens but reading it fails; IsoChunkSha256 both returns the read error and prints it
// after "Read file error! ".
TEST(IsoChunkSha256Test, ReadErrorIsPrintedAndReturned) {
  TempDir dir;
  File f = OpenOrDie(dir.path());  // a directory opens but cannot be read
  FdCapture out(1);
  StatusOr<Bytes> got = IsoChunkSha256(10, f);
  const std::string err = "read " + dir.path() + ": is a directory";
  EXPECT_EQ(got.status().message(), err);
  EXPECT_EQ(out.Text(), "Read file error! " + err + "\n");
}

// Both digests come from one read, for each mix of threads and buffers per thread. The two sizes
// are one with a short last chunk and one of nine and a half chunks; each must match the reference
// digests.
TEST(DigestPassTest, BufferAndWorkerSharesGiveTheSameDigests) {
  TempDir dir;
  for (size_t size : {4 * kC + 10, 9 * kC + kC / 2}) {
    Bytes content = RandomBytes(size, 11);
    WriteBytes(dir.File("f"), content);
    const Bytes want_chunk = ReferenceChunkDigest(content, SIZE_MAX);
    const Bytes want_whole = Evp(content);
    // Each tuning's braces fill PassTuning's first fields in order, workers then
    // buffers_per_worker, and leave the rest at their defaults.
    struct Case {
      PassTuning tuning;
      const char* why;
    } cases[] = {
        {{1, 1}, "one thread, one buffer: every read reuses the last one"},
        {{1, 2}, "one thread, tail copied from the other buffer"},
        {{2, 1}, "two threads, two buffers"},
        {{3, 1}, "three threads, three buffers"},
        {{2, 3}, "two threads, six buffers"},
        {{8, 2}, "more threads than processors"},
    };
    for (const Case& c : cases) {
      File f = OpenOrDie(dir.File("f"));
      StatusOr<FileDigests> got =
          DigestPass(static_cast<int64_t>(size), f,
                     {.whole = true, .chunk = true}, c.tuning);
      ASSERT_TRUE(got.ok()) << c.why << ": " << got.status().message();
      EXPECT_EQ(got->chunk, want_chunk) << size << " " << c.why;
      EXPECT_EQ(got->whole, want_whole) << size << " " << c.why;
    }
  }
}

// With the chunk flag, Sha256AndChunkSha256 gives the same digests as Sha256File and
// IsoChunkSha256 run apart. Without it, it gives the same whole-file digest and an empty chunk
// digest.
TEST(Sha256AndChunkSha256Test, EqualsTheSeparateDigests) {
  TempDir dir;
  for (size_t size : {size_t{1}, kC - 1, 4 * kC, 4 * kC + 10, 6 * kC + 77}) {
    const std::string path = dir.File("f");
    WriteBytes(path, RandomBytes(size, static_cast<uint32_t>(size) + 1));
    StatusOr<Bytes> whole = Sha256File(path);
    File f1 = OpenOrDie(path);
    StatusOr<Bytes> chunk = IsoChunkSha256(static_cast<int64_t>(size), f1);
    ASSERT_TRUE(whole.ok() && chunk.ok());

    File f2 = OpenOrDie(path);
    StatusOr<FileDigests> both =
        Sha256AndChunkSha256(static_cast<int64_t>(size), f2, true);
    ASSERT_TRUE(both.ok()) << size << ": " << both.status().message();
    EXPECT_EQ(both->whole, *whole) << size;
    EXPECT_EQ(both->chunk, *chunk) << size;

    File f3 = OpenOrDie(path);
    StatusOr<FileDigests> only =
        Sha256AndChunkSha256(static_cast<int64_t>(size), f3, false);
    ASSERT_TRUE(only.ok());
    EXPECT_EQ(only->whole, *whole) << size;
    EXPECT_TRUE(only->chunk.empty()) << size;
  }
}

// An empty file with only the whole-file digest succeeds with the SHA-256 of no bytes.
TEST(Sha256AndChunkSha256Test, EdgeSizesAndErrors) {
  TempDir dir;
  WriteBytes(dir.File("empty"), {});
  {
    File f = OpenOrDie(dir.File("empty"));
    StatusOr<FileDigests> got = Sha256AndChunkSha256(0, f, false);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->whole, Evp({}));
  }
  {
    // As after a whole-file digest: the chunk pool refuses size 0.
    File f = OpenOrDie(dir.File("empty"));
    FdCapture out(1);
    StatusOr<FileDigests> got = Sha256AndChunkSha256(0, f, true);
    EXPECT_EQ(got.status().message(), "invalid size for pool");
    EXPECT_EQ(out.Text(), "invalid size for pool\n");
  }
  // A read failure is returned unchanged and, as for the whole-file digest
  // that reads first, not printed here.
  const std::string err = "read " + dir.path() + ": is a directory";
  // A directory stands in as the file, for 5 MiB, with and without the chunk digest.
  for (bool with_chunk : {false, true}) {
    File f = OpenOrDie(dir.path());
    FdCapture out(1);
    StatusOr<FileDigests> got = Sha256AndChunkSha256(5 * kC, f, with_chunk);
    EXPECT_EQ(got.status().message(), err) << with_chunk;
    EXPECT_EQ(out.Text(), "") << with_chunk;
  }
  {
    // A 3 MiB file has three chunks, against a size of 2 MiB that allows two.
    const std::string path = dir.File("grown");
    WriteBytes(path, RandomBytes(3 * kC, 5));
    File f = OpenOrDie(path);
    StatusOr<FileDigests> got = Sha256AndChunkSha256(2 * kC, f, true);
    EXPECT_EQ(got.status().message(),
              "file " + path + " grew while it was hashed");
  }
}

// The test uses three threads for each mix of digests and read mode. bytes_read must equal the
// file's size. The progress callback must run one thread at a time, with totals that never go down
// and that end at the size.
TEST(DigestPassTest, CountsBytesReadAndReportsProgressInOrder) {
  TempDir dir;
  // 20 MiB and 10 bytes: more than one group of chunks for every kernel.
  const size_t size = 20 * kC + 10;
  WriteBytes(dir.File("f"), RandomBytes(size, 7));
  struct Case {
    bool whole, chunk;
    ReadMode read;
    const char* why;
  } cases[] = {
      {true, false, ReadMode::kBuffered, "whole-file digest alone"},
      {true, true, ReadMode::kBuffered, "both digests from one read"},
      {false, true, ReadMode::kBuffered,
       "chunk digest alone: threads read at once"},
      {true, true, ReadMode::kDirect, "both digests, direct reads"},
      {false, true, ReadMode::kDirect, "chunk digest alone, direct reads"},
  };
  for (const Case& c : cases) {
    File f = OpenOrDie(dir.File("f"));
    std::vector<int64_t> seen;
    // Set while a callback runs, so a second call that finds it already set means two calls
    // overlapped. seen is appended to without a lock, so only ReadCounter's serialising keeps
    // those appends apart.
    std::atomic<bool> inside{false};
    bool overlapped = false;
    StatusOr<FileDigests> got = DigestPass(static_cast<int64_t>(size), f,
                                           {.whole = c.whole,
                                            .chunk = c.chunk,
                                            .progress =
                                                [&](int64_t done) {
                                                  if (inside.exchange(true))
                                                    overlapped = true;
                                                  seen.push_back(done);
                                                  inside = false;
                                                }},
                                           {.workers = 3, .read = c.read});
    ASSERT_TRUE(got.ok()) << c.why << ": " << got.status().message();
    // Each byte is counted once, whether one read serves both digests or each thread reads its own
    // groups.
    EXPECT_EQ(got->bytes_read, static_cast<int64_t>(size)) << c.why;
    ASSERT_FALSE(seen.empty()) << c.why;
    EXPECT_FALSE(overlapped) << c.why;
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << c.why;
    EXPECT_EQ(seen.back(), static_cast<int64_t>(size)) << c.why;
  }
}

// The kernels a chunk digest may use; those this CPU lacks are skipped.
class KernelPassTest : public ::testing::TestWithParam<Kernel> {
 protected:
  // Skips before the body runs, so a kernel the CPU lacks is never handed to DigestPass, whose
  // tuning requires KernelAvailable.
  void SetUp() override {
    if (!KernelAvailable(GetParam())) {
      GTEST_SKIP() << "this CPU lacks the " << KernelName(GetParam())
                   << " kernel's instructions: not tested here";
    }
  }
};

// The ways of reading that a pass may take, with one kernel.
struct Way {
  bool whole;
  PassTuning tuning;
  const char* why;
};
// Cases without the whole-file digest take the segment pass, where each thread reads its own chunk
// groups; those with it take the slot pass, which shares the reads out among the threads. Segments
// of 4096 bytes are the smallest that direct reads allow, and segments of kC make each chunk one
// segment. Direct cases with direct_steps set fix the step buffers per thread; the others leave
// the choice to the pass.
std::vector<Way> Ways(Kernel kernel) {
  constexpr ReadMode kDirect = ReadMode::kDirect;
  return {
      {false, {.workers = 1, .kernel = kernel}, "chunks alone, one thread"},
      {false, {.workers = 2, .kernel = kernel}, "chunks alone, two threads"},
      {false,
       {.workers = 3, .kernel = kernel, .segment = 4096},
       "chunks alone, three threads, small segments"},
      {false,
       {.workers = 2, .kernel = kernel, .segment = kC},
       "chunks alone, whole chunks as segments"},
      {true, {.workers = 1, .kernel = kernel}, "both digests, one thread"},
      {true,
       {.workers = 3, .buffers_per_worker = 1, .kernel = kernel},
       "both digests, three threads, fewest buffers"},
      {false,
       {.workers = 1, .kernel = kernel, .read = kDirect},
       "chunks alone, direct, one thread"},
      {false,
       {.workers = 3,
        .kernel = kernel,
        .read = kDirect,
        .direct_steps = 2,
        .queue = QueueKind::kAio},
       "chunks alone, direct through Linux AIO, three threads, two steps "
       "each"},
      {false,
       {.workers = 2,
        .kernel = kernel,
        .segment = 4096,
        .read = kDirect,
        .direct_steps = 4},
       "chunks alone, direct, small segments, four steps"},
      {false,
       {.workers = 2, .kernel = kernel, .segment = kC, .read = kDirect},
       "chunks alone, direct, whole chunks as segments"},
      {true,
       {.workers = 1, .kernel = kernel, .read = kDirect},
       "both digests, direct, one thread"},
      {true,
       {.workers = 3,
        .buffers_per_worker = 1,
        .kernel = kernel,
        .read = kDirect},
       "both digests, direct, three threads, fewest buffers"},
      {true,
       {.workers = 2,
        .kernel = kernel,
        .read = kDirect,
        .queue = QueueKind::kAio},
       "both digests, direct through Linux AIO, two threads"},
  };
}

// For each kernel and every way of reading, the chunk digest must match the reference and no
// buffer may be left mapped. bytes_read must equal the size, and the whole-file digest must match
// when it is asked for. The file must be left at its end.
TEST_P(KernelPassTest, ChunkDigestEqualsTheOneStreamResult) {
  TempDir dir;
  const Bytes all = RandomBytes(16 * kC + 10, 21);
  // Sizes around the chunk threshold, and partial last chunks that are the
  // first lane of a group of 8 and of 16 (their stale tail is in the group
  // before).
  // Direct reads are checked to have happened where the file system has
  // them; elsewhere the same tables run through their fallback.
  const bool direct_io = DirectReadsWork(dir.path());
  if (!direct_io) {
    std::cout << "note: " << dir.path() << " has no direct I/O (set TMPDIR "
              << "to another file system): direct ways fall back\n";
  }
  // One byte lies below one chunk, and the sizes near 4 MiB fall on either side of a chunk
  // boundary. In the two largest sizes, chunk 8 and chunk 16 are the short last chunks, taking
  // their tails from chunks 7 and 15.
  for (size_t size : {size_t{1}, 4 * kC - 10, 4 * kC - 1, 4 * kC, 4 * kC + 10,
                      8 * kC + 10, 16 * kC + 10}) {
    // Every size is a prefix of the same random bytes, so the file is rewritten but not reseeded.
    Bytes content(all.begin(), all.begin() + static_cast<ptrdiff_t>(size));
    WriteBytes(dir.File("f"), content);
    const Bytes want = ReferenceChunkDigest(content, SIZE_MAX);
    for (const Way& way : Ways(GetParam())) {
      File f = OpenOrDie(dir.File("f"));
      FnObserver observer;
      StatusOr<FileDigests> got = DigestPass(
          static_cast<int64_t>(size), f, {.whole = way.whole, .chunk = true},
          way.tuning, &observer);
      const ReadReport& report = observer.report;
      ASSERT_TRUE(got.ok())
          << size << " " << way.why << ": " << got.status().message();
      EXPECT_EQ(report.kept_bytes, 0) << size << " " << way.why;
      EXPECT_EQ(got->chunk, want) << size << " " << way.why;
      EXPECT_EQ(got->bytes_read, static_cast<int64_t>(size))
          << size << " " << way.why;
      if (way.whole) {
        EXPECT_EQ(got->whole, Evp(content)) << size;
      }
      // Direct reads are required to have been chosen, never refused, and to have given bytes only
      // where the temporary directory takes them.
      if (way.tuning.read == ReadMode::kDirect && direct_io) {
        EXPECT_TRUE(report.direct && !report.fell_back)
            << size << " " << way.why;
        EXPECT_GT(report.direct_bytes, 0) << size << " " << way.why;
        if (way.tuning.queue == QueueKind::kAio) {
          EXPECT_EQ(report.queue, QueueKind::kAio) << way.why;
        }
      }
      // The file is left at its end, as after reading it in order.
      uint8_t b;
      // A read at the end returns 0 bytes. Every way, including those that read at fixed offsets,
      // leaves the shared position at the end.
      EXPECT_EQ(*f.Read(&b, 1), 0u) << size << " " << way.why;
    }
  }
}

// Truncates path to size once, at the first read at or past offset from.
class TruncateOnce {
 public:
  // from is an offset counted from where the pass began, as BeforeRead gets it; size is the length
  // the file is cut to.
  TruncateOnce(std::string path, int64_t from, int64_t size)
      : path_(std::move(path)), from_(from), size_(size) {}
  std::function<void(int64_t)> Hook() {
    return [this](int64_t offset) {
      // The exchange lets only the first qualifying read cut the file, even when several threads
      // call the hook at once. A failed truncate records a fatal failure and returns from the hook
      // alone, so the pass goes on.
      if (offset >= from_ && !done_.exchange(true)) {
        ASSERT_EQ(::truncate(path_.c_str(), size_), 0);
      }
    };
  }

 private:
  std::string path_;
  int64_t from_, size_;
  std::atomic<bool> done_{false};
};

// A file of 18 chunks is cut to a shorter length at the first read at or past a given offset, with
// a single thread. The chunk digest must be one that some order of whole-chunk reads could give.
TEST_P(KernelPassTest, FileShrunkWhileReadGivesWhatOneReadInOrderGives) {
  TempDir dir;
  const size_t size = 18 * kC;
  const Bytes content = RandomBytes(size, 33);
  const std::string path = dir.File("f");
  // The digests of the whole chunks, for the chunk digests of prefixes.
  std::vector<Bytes> whole_chunks;
  Bytes whole_chunks_digests;
  for (size_t off = 0; off < size; off += kC) {
    whole_chunks.push_back(Evp(ByteView(content).subspan(off, kC)));
    whole_chunks_digests.insert(whole_chunks_digests.end(),
                                whole_chunks.back().begin(),
                                whole_chunks.back().end());
  }
  struct Case {
    int64_t from, to;
    const char* why;
  } cases[] = {
      {0, 0, "emptied before the first read: no chunks"},
      {0, 500, "below one chunk before the first read: zeros after"},
      {0, 5 * kC + 300000, "mid-chunk before the first read"},
      {5 * kC + 300000, 5 * kC + 300007, "mid-chunk while read"},
      {3 * kC, 3 * kC, "at a chunk's start"},
      {17 * kC + 65536, 16 * kC + 100,
       "the short chunk's tail lies in another group of 16"},
      {9 * kC, 8 * kC + 100,
       "the short chunk's tail lies in another group "
       "of 8"},
  };
  for (const Case& c : cases) {
    const size_t to = static_cast<size_t>(c.to);
    Bytes kept(content.begin(), content.begin() + static_cast<ptrdiff_t>(to));
    // One read of a chunk after another, the file cut before the read of
    // the chunk holding its new end, or only after the first m chunks were
    // read, the next read then ending the file.
    std::vector<Bytes> allowed = {ReferenceChunkDigest(kept, SIZE_MAX)};
    for (size_t m = to / kC + 1; m <= whole_chunks.size(); ++m) {
      allowed.push_back(Evp(ByteView(whole_chunks_digests).first(32 * m)));
    }
    for (const Way& way : Ways(GetParam())) {
      // Each way starts from the full 18 MiB file, since the last run cut it.
      WriteBytes(path, content);
      TruncateOnce cut(path, c.from, c.to);
      FnObserver observer;
      // The cut runs from BeforeRead, so it lands just before the first read at or past from.
      observer.before_read = cut.Hook();
      PassTuning tuning = way.tuning;
      // One thread, so that the cut never overlaps another thread's read of
      // the page at the new end: the kernel may hand such a read the page's
      // zeroed tail with a whole count, which no order of reads gives. (The
      // runs refuse a file that changed while it was hashed in any case.)
      tuning.workers = 1;
      File f = OpenOrDie(path);
      StatusOr<FileDigests> got =
          DigestPass(static_cast<int64_t>(size), f,
                     {.whole = way.whole, .chunk = true}, tuning, &observer);
      ASSERT_TRUE(got.ok())
          << c.why << ", " << way.why << ": " << got.status().message();
      EXPECT_NE(std::find(allowed.begin(), allowed.end(), got->chunk),
                allowed.end())
          << c.why << ", " << way.why;
      // When the cut comes before any read, only the file at its new length can be seen, so the
      // digest and bytes_read must be exact. For a cut to 0, that digest is the hash of an empty
      // list of chunk digests.
      if (c.from == 0) {
        EXPECT_EQ(got->chunk, allowed[0]) << c.why << ", " << way.why;
        EXPECT_EQ(got->bytes_read, c.to) << c.why << ", " << way.why;
      }
      // The whole-file digest is checked only in that case, for the same reason.
      if (way.whole && c.from == 0) {
        EXPECT_EQ(got->whole, Evp(kept)) << c.why;
      }
    }
  }
}

// On the first read, bytes are added at the file's end. 100 more bytes keep 5 MiB and 110 bytes
// within the six chunks that 5 MiB and 10 bytes allow. 2 MiB more make eight chunks, and the pass
// fails.
TEST_P(KernelPassTest, FileGrownWhileReadFailsPastItsChunks) {
  TempDir dir;
  const size_t size = 5 * kC + 10;
  const Bytes content = RandomBytes(size, 34);
  const std::string path = dir.File("f");
  for (const Way& way : Ways(GetParam())) {
    for (size_t extra : {size_t{100}, 2 * kC}) {
      WriteBytes(path, content);
      Bytes longer = content;
      Bytes more = RandomBytes(extra, 35);
      longer.insert(longer.end(), more.begin(), more.end());
      std::atomic<bool> done{false};
      FnObserver observer;
      // Fires once, before any read, so every read sees the longer file.
      observer.before_read = [&](int64_t) {
        if (!done.exchange(true)) {
          // Appended, so that no reader ever sees the file shorter.
          std::ofstream out(path, std::ios::binary | std::ios::app);
          out.write(reinterpret_cast<const char*>(more.data()),
                    static_cast<std::streamsize>(more.size()));
        }
      };
      File f = OpenOrDie(path);
      StatusOr<FileDigests> got = DigestPass(
          static_cast<int64_t>(size), f, {.whole = way.whole, .chunk = true},
          way.tuning, &observer);
      if (extra < kC) {
        // The last chunk takes the new bytes; no chunk more than the size
        // allows.
        ASSERT_TRUE(got.ok()) << way.why << ": " << got.status().message();
        // The bytes were added before the first read, so the expected digest is that of the longer
        // content.
        EXPECT_EQ(got->chunk, ReferenceChunkDigest(longer, SIZE_MAX))
            << way.why;
      } else {
        EXPECT_EQ(got.status().message(),
                  "file " + path + " grew while it was hashed")
            << way.why;
      }
    }
  }
}

// Every way keeps the messages of the plain computations. A directory's read error is returned
// and, with print_read_error, printed. Size 0 for a chunk digest alone is refused and printed.
TEST_P(KernelPassTest, ReadErrorAndSizeZeroAreUnchanged) {
  TempDir dir;
  const std::string err = "read " + dir.path() + ": is a directory";
  for (const Way& way : Ways(GetParam())) {
    File f = OpenOrDie(dir.path());
    FdCapture out(1);
    StatusOr<FileDigests> got = DigestPass(
        5 * kC, f,
        {.whole = way.whole, .chunk = true, .print_read_error = true},
        way.tuning);
    EXPECT_EQ(got.status().message(), err) << way.why;
    EXPECT_EQ(out.Text(), "Read file error! " + err + "\n") << way.why;
  }
  WriteBytes(dir.File("f"), AsBytes("content"));
  for (const Way& way : Ways(GetParam())) {
    File f = OpenOrDie(dir.File("f"));
    FdCapture out(1);
    StatusOr<FileDigests> got =
        DigestPass(0, f, {.whole = false, .chunk = true}, way.tuning);
    EXPECT_EQ(got.status().message(), "invalid size for pool") << way.why;
    EXPECT_EQ(out.Text(), "invalid size for pool\n") << way.why;
  }
}

// Each case refuses one direct step, from an offset on, with the errno given. kOpen and kQueue
// pass -1, which is never below from. Whatever is refused, the pass must finish buffered with the
// right digests and the full byte count, the fault must be asked for at least once, and the report
// must show the fallback. The file ends in a short chunk of 4097 bytes at 20 MiB, which the EIO
// case refuses.
TEST(DigestPassTest, RefusedDirectReadsFallBackToBufferedOnes) {
  TempDir dir;
  const size_t size = 20 * kC + 4097;
  const Bytes content = RandomBytes(size, 41);
  WriteBytes(dir.File("f"), content);
  const Bytes want_chunk = ReferenceChunkDigest(content, SIZE_MAX);
  const Bytes want_whole = Evp(content);
  struct Case {
    DirectStep step;
    int64_t from;  // the first offset refused
    int error;
    const char* why;
  } cases[] = {
      {DirectStep::kOpen, -1, EINVAL, "a file system without direct I/O"},
      {DirectStep::kQueue, -1, EAGAIN, "no queue past fs.aio-max-nr"},
      {DirectStep::kSubmit, 0, EINVAL, "the first submission refused"},
      {DirectStep::kSubmit, 5 * kC, EINVAL, "a submission refused midway"},
      {DirectStep::kComplete, 0, EINVAL, "the first read refused"},
      {DirectStep::kComplete, 9 * kC + (256 << 10), EINVAL,
       "a read refused midway (alignment, block size)"},
      {DirectStep::kComplete, 20 * kC, EIO, "the last short read fails"},
  };
  for (const Case& c : cases) {
    for (bool whole : {false, true}) {
      std::atomic<int> refused{0};
      FnObserver observer;
      // Counts each refusal in an atomic, since both threads may ask at once, as PassObserver
      // allows.
      observer.direct_fault = [&](DirectStep step, int64_t offset) {
        if (step != c.step || offset < c.from) return 0;
        ++refused;
        return c.error;
      };
      File f = OpenOrDie(dir.File("f"));
      StatusOr<FileDigests> got = DigestPass(
          static_cast<int64_t>(size), f, {.whole = whole, .chunk = true},
          {.workers = 2, .read = ReadMode::kDirect}, &observer);
      const ReadReport& report = observer.report;
      ASSERT_TRUE(got.ok()) << c.why << ": " << got.status().message();
      EXPECT_EQ(got->chunk, want_chunk) << c.why << " " << whole;
      if (whole) {
        EXPECT_EQ(got->whole, want_whole) << c.why;
      }
      EXPECT_EQ(got->bytes_read, static_cast<int64_t>(size)) << c.why;
      EXPECT_GT(refused.load(), 0) << c.why << " " << whole;
      EXPECT_TRUE(report.fell_back) << c.why << " " << whole;
    }
  }
}

// Waits made to fail leave reads in flight. The pass must then keep their buffers mapped
// (kept_bytes above 0) and fail with the hashing error rather than a printed read error. The test
// runs for each queue kind the kernel grants.
TEST(DigestPassTest, BuffersOfReadsThatCannotBeAwaitedAreNeverFreed) {
  TempDir dir;
  if (!DirectReadsWork(dir.path())) {
    GTEST_SKIP() << dir.path() << " has no direct I/O: set TMPDIR to another "
                 << "file system to run this test";
  }
  const size_t size = 20 * kC + 4097;
  WriteBytes(dir.File("f"), RandomBytes(size, 43));
  struct Case {
    bool whole;
    bool after_refusal;  // waits fail only once a read was refused
    const char* why;
  } cases[] = {
      {false, false, "segment pass: the wait for a step's reads fails"},
      {true, false, "slot pass: the wait for the chunks' reads fails"},
      {true, true,
       "slot pass: a refused read ends direct reads, and awaiting the "
       "reads still in flight fails"},
  };
  for (QueueKind queue : {QueueKind::kUring, QueueKind::kAio}) {
    // If a queue of depth 1 cannot be made, this kind is refused here and its cases are skipped.
    if (ReadQueue::New(1, queue) == nullptr) {
      std::cout << "note: the kernel or a sandbox refuses queue kind "
                << static_cast<int>(queue) << "\n";
      continue;
    }
    for (const Case& c : cases) {
      std::atomic<bool> refused{false};
      FnObserver observer;
      // In the after_refusal case, every completion is refused with EINVAL and waits fail only
      // from then on. In the other cases, every wait fails with EIO from the start.
      observer.direct_fault = [&](DirectStep step, int64_t) {
        if (step == DirectStep::kComplete && c.after_refusal) {
          refused = true;
          return EINVAL;
        }
        if (step == DirectStep::kWait && (!c.after_refusal || refused)) {
          return EIO;
        }
        return 0;
      };
      File f = OpenOrDie(dir.File("f"));
      FdCapture out(1);
      StatusOr<FileDigests> got = DigestPass(
          static_cast<int64_t>(size), f,
          {.whole = c.whole, .chunk = true, .print_read_error = true},
          {.workers = 2, .read = ReadMode::kDirect, .queue = queue}, &observer);
      // The message is kHashFailed, the pass's own error, because no read failed.
      EXPECT_EQ(got.status().message(), "failed to sha256 file") << c.why;
      EXPECT_EQ(out.Text(), "") << c.why << ": not a read error";
      EXPECT_TRUE(observer.report.direct) << c.why;
      EXPECT_EQ(observer.report.queue, queue) << c.why;
      // The reads left in flight may still write into their buffers: they
      // stay mapped.
      EXPECT_GT(observer.report.kept_bytes, 0) << c.why;
    }
  }
}

// Here the probe chooses the read mode, for both probes. With none or a quarter of the file cached
// the pass reads directly; with three quarters or all of it cached, it reads buffered. The report
// must show the probe used and a cached share within 0.1 of the one set up, and the digest must
// stay right.
TEST(DigestPassTest, ReadsDirectlyOnlyWhenLessThanHalfIsCached) {
  TempDir dir;
  const std::string path = dir.File("f");
  const size_t size = 32 * kC + 10;
  const Bytes content = RandomBytes(size, 42);
  WriteBytes(path, content);
  const Bytes want = ReferenceChunkDigest(content, SIZE_MAX);
  // Skips where the page cache cannot be dropped, since the cached share could not then be set.
  if (!DropFromCache(path)) GTEST_SKIP() << "the page cache cannot be dropped";
  struct Case {
    double cached;  // the part of the file brought into the cache
    bool direct;
    const char* why;
  } cases[] = {
      {0, true, "nothing cached"},
      {0.25, true, "a quarter cached"},
      {0.75, false, "three quarters cached"},
      {1, false, "all cached"},
  };
  for (CacheProbe probe : {CacheProbe::kCachestat, CacheProbe::kMincore}) {
    for (const Case& c : cases) {
      ASSERT_TRUE(DropFromCache(path));
      // The first bytes of the file are read into the cache: a quarter of 32 MiB and 10 bytes
      // brings in about 8 MiB.
      const int64_t cached = static_cast<int64_t>(c.cached * size);
      CacheRange(path, 0, cached);
      File f = OpenOrDie(path);
      // A kernel without cachestat(2) makes ProbeCache give nothing, and the rest of that probe's
      // cases are skipped.
      if (probe == CacheProbe::kCachestat &&
          !ProbeCache(f.fd(), 0, static_cast<int64_t>(size), probe)) {
        std::cout << "note: no cachestat(2) in this kernel\n";
        break;
      }
      FnObserver observer;
      StatusOr<FileDigests> got =
          DigestPass(static_cast<int64_t>(size), f, {.chunk = true},
                     {.read = ReadMode::kAuto, .probe = probe}, &observer);
      const ReadReport& report = observer.report;
      ASSERT_TRUE(got.ok()) << c.why << ": " << got.status().message();
      EXPECT_EQ(got->chunk, want) << c.why;
      EXPECT_EQ(report.cache.used, probe) << c.why;
      EXPECT_NEAR(static_cast<double>(report.cache.cached) /
                      static_cast<double>(report.cache.probed),
                  c.cached, 0.1)
          << c.why;
      // Direct reads are chosen exactly when less than half of the probed range was cached.
      EXPECT_EQ(report.direct, c.direct) << c.why;
    }
  }
  // Forced either way, whatever is cached.
  ASSERT_TRUE(DropFromCache(path));
  // A forced mode runs no probe, so cache.used stays kNone, and reads as told even with nothing
  // cached.
  for (ReadMode read : {ReadMode::kBuffered, ReadMode::kDirect}) {
    FnObserver observer;
    File f = OpenOrDie(path);
    ASSERT_TRUE(DigestPass(static_cast<int64_t>(size), f, {.chunk = true},
                           {.read = read}, &observer)
                    .ok());
    EXPECT_EQ(observer.report.cache.used, CacheProbe::kNone);
    EXPECT_EQ(observer.report.direct, read == ReadMode::kDirect);
  }
}

// A 300 MiB file has its second half brought into the cache. Each probe that answers must see
// about half cached over the whole file, none in a range of the first half, and nearly all in a
// range of the second.
TEST(CacheProbeTest, CountsTheCachedPartOfARange) {
  TempDir dir;
  const std::string path = dir.File("f");
  const int64_t size = 300 * static_cast<int64_t>(kC);
  WriteBytes(path, Bytes(static_cast<size_t>(size), 7));
  if (!DropFromCache(path)) GTEST_SKIP() << "the page cache cannot be dropped";
  CacheRange(path, size / 2, size / 2);
  File f = OpenOrDie(path);
  for (CacheProbe probe :
       {CacheProbe::kAuto, CacheProbe::kCachestat, CacheProbe::kMincore}) {
    std::optional<CacheState> whole = ProbeCache(f.fd(), 0, size, probe);
    if (!whole) {
      // Only the cachestat probe may be missing; mincore must answer.
      ASSERT_EQ(probe, CacheProbe::kCachestat) << "mincore always answers";
      continue;
    }
    EXPECT_NEAR(
        static_cast<double>(whole->cached) / static_cast<double>(whole->probed),
        0.5, 0.05);
    // Ranges inside either half, one of them not on a page boundary.
    std::optional<CacheState> low = ProbeCache(f.fd(), 100, size / 4, probe);
    std::optional<CacheState> high =
        ProbeCache(f.fd(), size / 2, size / 4, probe);
    ASSERT_TRUE(low && high);
    // The low range starts at byte 100, off a page boundary, and ends at 75 MiB and 100 bytes,
    // well before the cached half, so none of it counts.
    EXPECT_EQ(low->cached, 0);
    // Under a memory limit the kernel may reclaim a few pages of the cached
    // half between the reads and the probe (seen: 38 of 19200).
    EXPECT_NEAR(
        static_cast<double>(high->cached) / static_cast<double>(high->probed),
        1.0, 0.05);
  }
  // An empty range and the kNone probe give no answer.
  EXPECT_FALSE(ProbeCache(f.fd(), 0, 0, CacheProbe::kAuto));
  EXPECT_FALSE(ProbeCache(f.fd(), 0, size, CacheProbe::kNone));
}

// Runs every KernelPassTest for the AVX-512, AVX2 and one-stream kernels; KernelTestName names
// each instance, and SetUp skips those the CPU lacks.
INSTANTIATE_TEST_SUITE_P(Kernels, KernelPassTest,
                         ::testing::Values(Kernel::kAvx512, Kernel::kAvx2,
                                           Kernel::kOneStream),
                         KernelTestName);

}  // namespace
}  // namespace tolvex::sha256

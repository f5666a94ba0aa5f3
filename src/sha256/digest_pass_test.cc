#include "sha256/digest_pass.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "sha256/sha256.h"
#include "sha256/test_support.h"

namespace tolvex::sha256 {
namespace {

using testing::FdCapture;
using testing::RandomBytes;
using testing::TempDir;
using testing::WriteBytes;

constexpr size_t kC = 1048576;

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
  Bytes buffer(kC, 0);
  Bytes digests;
  for (size_t off = 0, i = 0; off < content.size() && i < max_chunks;
       off += kC, ++i) {
    size_t r = std::min(kC, content.size() - off);
    std::memcpy(buffer.data(), content.data() + off, r);
    Bytes d = Evp(buffer);
    digests.insert(digests.end(), d.begin(), d.end());
  }
  return Evp(digests);
}

File OpenOrDie(const std::string& path) {
  StatusOr<File> f = File::Open(path);
  EXPECT_TRUE(f.ok()) << f.status().message();
  return std::move(*f);
}

TEST(ChunkCountTest, WholeChunksPlusPartial) {
  EXPECT_EQ(ChunkCount(0), 0);
  EXPECT_EQ(ChunkCount(1), 1);
  EXPECT_EQ(ChunkCount(kC - 1), 1);
  EXPECT_EQ(ChunkCount(kC), 1);
  EXPECT_EQ(ChunkCount(4 * kC), 4);
  EXPECT_EQ(ChunkCount(4 * kC + 10), 5);
  EXPECT_EQ(ChunkCount(INT64_MAX), (INT64_MAX >> 20) + 1);
}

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

TEST(IsoChunkSha256Test, ShrunkFileCoversOnlyTheChunksRead) {
  TempDir dir;
  Bytes content = RandomBytes(2 * kC + 5, 3);
  WriteBytes(dir.File("f"), content);
  File f = OpenOrDie(dir.File("f"));
  StatusOr<Bytes> got = IsoChunkSha256(5 * kC, f);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got, ReferenceChunkDigest(content, SIZE_MAX));
}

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
  EXPECT_TRUE(IsoChunkSha256(2 * kC + 1, f).ok());
}

TEST(IsoChunkSha256Test, ReadErrorIsPrintedAndReturned) {
  TempDir dir;
  File f = OpenOrDie(dir.path());  // a directory opens but cannot be read
  FdCapture out(1);
  StatusOr<Bytes> got = IsoChunkSha256(10, f);
  const std::string err = "read " + dir.path() + ": is a directory";
  EXPECT_EQ(got.status().message(), err);
  EXPECT_EQ(out.Text(), "Read file error! " + err + "\n");
}

TEST(DigestPassTest, BufferAndWorkerSharesGiveTheSameDigests) {
  TempDir dir;
  for (size_t size : {4 * kC + 10, 9 * kC + kC / 2}) {
    Bytes content = RandomBytes(size, 11);
    WriteBytes(dir.File("f"), content);
    const Bytes want_chunk = ReferenceChunkDigest(content, SIZE_MAX);
    const Bytes want_whole = Evp(content);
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
  for (bool with_chunk : {false, true}) {
    File f = OpenOrDie(dir.path());
    FdCapture out(1);
    StatusOr<FileDigests> got = Sha256AndChunkSha256(5 * kC, f, with_chunk);
    EXPECT_EQ(got.status().message(), err) << with_chunk;
    EXPECT_EQ(out.Text(), "") << with_chunk;
  }
  {
    const std::string path = dir.File("grown");
    WriteBytes(path, RandomBytes(3 * kC, 5));
    File f = OpenOrDie(path);
    StatusOr<FileDigests> got = Sha256AndChunkSha256(2 * kC, f, true);
    EXPECT_EQ(got.status().message(),
              "file " + path + " grew while it was hashed");
  }
}

TEST(DigestPassTest, CountsBytesReadAndReportsProgressInOrder) {
  TempDir dir;
  for (bool chunk : {false, true}) {
    const size_t size = 4 * kC + 10;
    WriteBytes(dir.File("f"), RandomBytes(size, 7));
    File f = OpenOrDie(dir.File("f"));
    std::vector<int64_t> seen;
    StatusOr<FileDigests> got = DigestPass(
        static_cast<int64_t>(size), f,
        {.whole = true, .chunk = chunk, .progress = [&seen](int64_t done) {
           seen.push_back(done);
         }});
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got->bytes_read, static_cast<int64_t>(size)) << chunk;
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << chunk;
    EXPECT_EQ(seen.back(), static_cast<int64_t>(size)) << chunk;
  }
}

}  // namespace
}  // namespace tolvex::sha256

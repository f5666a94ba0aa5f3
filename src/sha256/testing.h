#ifndef TOLVEX_SHA256_TESTING_H_
#define TOLVEX_SHA256_TESTING_H_

// Test support of this unit (test code only): reproducible test data, the
// page cache and direct reads of test files, the kernels' test names, a pass
// observer made of functions, and the design's digest operations, which the
// programs do not call (they ask DigestPass for what they need).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>

#include "base/bytes.h"
#include "base/file.h"
#include "sha256/digest_pass.h"
#include "sha256/multi_hasher.h"
#include "sha256/sha256.h"
#include "testkit/testing.h"

namespace tolvex::sha256::testing {

using ::tolvex::testkit::FdCapture;
using ::tolvex::testkit::TempDir;
using ::tolvex::testkit::WriteBytes;

// size reproducible pseudo-random bytes.
inline Bytes RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

// Whether files in directory dir can be read around the page cache
// (O_DIRECT): not where the file system lacks direct I/O, as tmpfs did
// before Linux 6.6.
inline bool DirectReadsWork(const std::string& dir) {
  const std::string path = dir + "/direct-probe";
  WriteBytes(path, Bytes(8192, 1));
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  bool works = false;
  if (fd >= 0) {
    void* buf = nullptr;
    if (::posix_memalign(&buf, 4096, 4096) == 0) {
      works = ::pread(fd, buf, 4096, 0) == 4096;
      std::free(buf);
    }
    ::close(fd);
  }
  ::unlink(path.c_str());
  return works;
}

// Writes the file at path back to its disk and drops it from the page
// cache; false where the kernel keeps it.
inline bool DropFromCache(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fdatasync(fd) == 0 &&
                  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  ::close(fd);
  return ok;
}

// Brings [offset, offset + length) of the file at path into the page cache
// and nothing more: read-ahead is turned off for the read.
inline void CacheRange(const std::string& path, int64_t offset,
                       int64_t length) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  Bytes buf(1 << 20);
  for (int64_t at = offset; at < offset + length;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(
        static_cast<int64_t>(buf.size()), offset + length - at));
    const ssize_t got = ::pread(fd, buf.data(), n, at);
    if (got <= 0) break;
    at += got;
  }
  ::close(fd);
}

// A pass observer that calls the functions it is given (an empty one does
// nothing) and keeps the report of the last pass. The functions may run on
// several threads at once, as PassObserver says.
class FnObserver : public PassObserver {
 public:
  std::function<void(int64_t offset)> before_read;
  std::function<int(DirectStep step, int64_t offset)> direct_fault;
  ReadReport report;

  void BeforeRead(int64_t offset) override {
    if (before_read) before_read(offset);
  }
  int DirectFault(DirectStep step, int64_t offset) override {
    return direct_fault ? direct_fault(step, offset) : 0;
  }
  void Report(const ReadReport& last) override { report = last; }
};

// The name of a test instantiated for each kernel: "Avx512", "Avx2",
// "OneStream".
inline std::string KernelTestName(
    const ::testing::TestParamInfo<Kernel>& info) {
  switch (info.param) {
    case Kernel::kAvx512:
      return "Avx512";
    case Kernel::kAvx2:
      return "Avx2";
    default:
      return "OneStream";
  }
}

// The chunk digest of an open file of the given size, read from its current
// position, as the design's IsoChunkSha256 gives it: a read error is
// printed ("Read file error!" and its text), size 0 refused.
inline StatusOr<Bytes> IsoChunkSha256(int64_t size, File& file) {
  StatusOr<FileDigests> d = DigestPass(
      size, file, {.whole = false, .chunk = true, .print_read_error = true});
  if (!d.ok()) return d.status();
  return std::move(d->chunk);
}

// The whole-file digest and, with with_chunk, the chunk digest from one
// pass, as the signing run asks for them.
inline StatusOr<FileDigests> Sha256AndChunkSha256(
    int64_t size, File& file, bool with_chunk,
    const ProgressFn& progress = {}) {
  return DigestPass(size, file,
                    {.whole = true, .chunk = with_chunk, .progress = progress});
}

// The SHA-256 digest of the whole file at path.
inline StatusOr<Bytes> Sha256File(const std::string& path) {
  StatusOr<Bytes> data = ReadWholeFile(path);
  if (!data.ok()) return data.status();
  return Sha256(*data);
}

}  // namespace tolvex::sha256::testing

#endif  // TOLVEX_SHA256_TESTING_H_

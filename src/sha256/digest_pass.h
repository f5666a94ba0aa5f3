#ifndef TOLVEX_SHA256_DIGEST_PASS_H_
#define TOLVEX_SHA256_DIGEST_PASS_H_

#include <cstdint>

#include "base/file.h"
#include "base/status.h"
#include "sha256/sha256.h"

namespace tolvex::sha256 {

// The number of chunks, and so of digest slots, for a file of size bytes:
// the whole chunks plus one for a partial chunk at the end.
int64_t ChunkCount(int64_t size);

// How one pass over a file shares out its work.
struct PassTuning {
  // Threads of the pass; 0: as many as the process may use. Never more than
  // there are chunks.
  int workers = 0;
  // Chunk buffers per thread; reading waits for a free one.
  int buffers_per_worker = 2;
};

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
// requested digests, holding a fixed number of chunk buffers whatever the
// file's size. The chunk digest's threads share out the reads (one at a
// time, in order), the chunk hashing and the whole-file digest's updates.
// Fails with the read error ("read PATH: reason"), with "invalid size for
// pool" (printed) when a chunk digest is asked for size 0, or when the file
// yields more chunks than size allows. Never closes file. The result's
// bytes_read counts every byte read.
StatusOr<FileDigests> DigestPass(int64_t size, File& file,
                                 const PassRequest& request,
                                 const PassTuning& tuning = {});

}  // namespace tolvex::sha256

#endif  // TOLVEX_SHA256_DIGEST_PASS_H_

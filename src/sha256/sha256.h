#ifndef TOLVEX_SHA256_SHA256_H_
#define TOLVEX_SHA256_SHA256_H_

#include <cstdint>
#include <functional>

#include "base/bytes.h"
#include "base/status.h"

namespace tolvex::sha256 {

// Length of one chunk of the chunk digest.
inline constexpr int64_t chunkSize = 1048576;

// Files of this size or more are signed with both digests and verified by
// their chunk digest; smaller ones by their whole-file digest alone.
inline constexpr int64_t chunkThreshold = 4 * chunkSize;

// Told the bytes read so far after each read of a digest pass; called by one
// thread at a time, never concurrently, and never after the pass returns.
using ProgressFn = std::function<void(int64_t bytes_done)>;

// The 32-byte SHA-256 digest of data. Fails with "failed to sha256 file"
// when OpenSSL fails.
StatusOr<Bytes> Sha256(ByteView data);

// What one digest pass over a file computed (sha256/digest_pass.h): the
// whole-file digest and the chunk digest, each empty when not asked for.
struct FileDigests {
  Bytes whole;
  Bytes chunk;
  // The bytes the pass read from the file, for the caller's check that the
  // file did not change while it was hashed.
  int64_t bytes_read = 0;
};

}  // namespace tolvex::sha256

#endif  // TOLVEX_SHA256_SHA256_H_

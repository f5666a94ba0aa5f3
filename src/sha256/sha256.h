#ifndef TOLVEX_SHA256_SHA256_H_
#define TOLVEX_SHA256_SHA256_H_

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "base/bytes.h"
#include "base/file.h"
#include "base/status.h"

namespace tolvex::sha256 {

// Length of one chunk of the chunk digest.
inline constexpr int64_t chunkSize = 1048576;

// Told the bytes read so far after each read of a digest pass; called by one
// thread at a time, never concurrently, and never after the pass returns.
using ProgressFn = std::function<void(int64_t bytes_done)>;

// The 32-byte SHA-256 digest of data.
StatusOr<Bytes> Sha256(ByteView data);

// The 32-byte SHA-256 digest of the whole file at path. Fails with
// "failed to open file" or "failed to sha256 file".
StatusOr<Bytes> Sha256File(const std::string& path);

// The chunk digest of an open file of the given size, read from its current
// position: SHA-256 over the SHA-256 digests of its 1 MiB chunks. The caller
// keeps ownership of file. Fails with "invalid size for pool" for size 0 and
// with the read error, printing either first ("Read file error!" and the
// error's text for a read error), or with "file PATH grew while it was
// hashed" when the file holds more chunks than size allows (not printed).
StatusOr<Bytes> IsoChunkSha256(int64_t size, File& file);

// Both digests of a file of the given size from one read of it, read from
// its current position: the whole-file digest and, when with_chunk is true,
// the chunk digest, equal byte for byte to what Sha256File and
// IsoChunkSha256 give for the same content (chunk stays empty otherwise).
// Fails with the read error, unprinted as by a whole-file digest that reads
// first, and with with_chunk also with the other errors of IsoChunkSha256.
struct FileDigests {
  Bytes whole;
  Bytes chunk;
  // The bytes the pass read from the file, for the caller's check that the
  // file did not change while it was hashed.
  int64_t bytes_read = 0;
};
StatusOr<FileDigests> Sha256AndChunkSha256(int64_t size, File& file,
                                           bool with_chunk,
                                           const ProgressFn& progress = {});

}  // namespace tolvex::sha256

#endif  // TOLVEX_SHA256_SHA256_H_

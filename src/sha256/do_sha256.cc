/*
 * Computes the SHA-256 of bytes in memory or of a file's contents through one streaming Hasher,
 * then returns the digest as lowercase hex text or raw bytes. doSha256 picks the input by the
 * variant's alternative, HashFile streams a file in 1 MiB reads, and Sha256File unpacks the raw
 * Bytes alternative.
 */
#include "sha256/do_sha256.h"

#include <memory>

#include "base/bytes.h"
#include "base/file.h"
#include "sha256/hasher.h"
#include "sha256/sha256.h"

namespace tolvex::sha256 {
namespace {

constexpr char kOpenFailed[] = "failed to open file";
constexpr char kHashFailed[] = "failed to sha256 file";
constexpr char kInputError[] = "sha256 input error";

// Large reads keep the system-call count low; the state is the bottleneck.
constexpr size_t kFileBlock = 1 << 20;

// Only a failed open gives kOpenFailed; any later read or hasher failure gives kHashFailed. The
// loop stops at a zero-byte read, so a file of 3 MiB + 7 bytes takes reads of 1 MiB, 1 MiB, 1 MiB,
// 7 and 0 bytes.
Status HashFile(const std::string& path, Hasher& hasher) {
  StatusOr<File> file = File::Open(path);
  if (!file.ok()) return Error(kOpenFailed);
  auto block = std::make_unique<uint8_t[]>(kFileBlock);
  while (true) {
    StatusOr<size_t> got = file->Read(block.get(), kFileBlock);
    if (!got.ok()) return Error(kHashFailed);
    if (*got == 0) return OkStatus();
    if (!hasher.Update(block.get(), *got)) return Error(kHashFailed);
  }
}

}  // namespace

// The checks run in a fixed order: the input's alternative, then opening and reading, then kind.
// An unknown kind is reported only after the whole input was hashed, and a missing file is
// reported before a bad kind.
StatusOr<Sha256Output> doSha256(const Sha256Input& input, int kind) {
  Hasher hasher;
  if (const auto* data = std::get_if<ByteView>(&input)) {
    if (!hasher.Update(*data)) return Error(kHashFailed);
  } else if (const auto* path = std::get_if<std::string>(&input)) {
    Status read = HashFile(*path, hasher);
    if (!read.ok()) return read;
  } else {
    return Error(kInputError);
  }
  Digest digest;
  if (!hasher.Final(digest)) return Error(kHashFailed);
  if (kind == kHexDigest) return Sha256Output(HexLower(digest));
  if (kind == kRawDigest)
    return Sha256Output(Bytes(digest.begin(), digest.end()));
  return Error(kHashFailed);
}

StatusOr<Bytes> Sha256(ByteView data) {
  StatusOr<Sha256Output> out = doSha256(data, kRawDigest);
  if (!out.ok()) return out.status();
  return std::get<Bytes>(std::move(*out));
}

StatusOr<Bytes> Sha256File(const std::string& path) {
  StatusOr<Sha256Output> out = doSha256(path, kRawDigest);
  if (!out.ok()) return out.status();
  return std::get<Bytes>(std::move(*out));
}

}  // namespace tolvex::sha256

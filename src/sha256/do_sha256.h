#ifndef TOLVEX_SHA256_DO_SHA256_H_
#define TOLVEX_SHA256_DO_SHA256_H_

#include <string>
#include <variant>

#include "base/bytes.h"
#include "base/status.h"

namespace tolvex::sha256 {

// What doSha256 hashes: bytes, or the path of a file; monostate is no input.
using Sha256Input = std::variant<std::monostate, ByteView, std::string>;
// Its result: hexadecimal text (kind 1) or raw digest bytes (kind 2).
using Sha256Output = std::variant<std::string, Bytes>;

inline constexpr int kHexDigest = 1;
inline constexpr int kRawDigest = 2;

// The SHA-256 of input as 64 lowercase hexadecimal characters (kind 1) or
// 32 bytes (kind 2). Fails with "failed to open file", "failed to sha256
// file" (read failure or another kind) or "sha256 input error" (no input).
// A file it opens is closed before it returns.
StatusOr<Sha256Output> doSha256(const Sha256Input& input, int kind);

}  // namespace tolvex::sha256

#endif  // TOLVEX_SHA256_DO_SHA256_H_

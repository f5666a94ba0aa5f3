/*
 * Builds the expected stdout of tool runs independently of the tool. Digests come straight from
 * OpenSSL's SHA-256, and the chunked digest hashes the per-MiB digests. Byte strings are rendered
 * as decimal lists. CombinedRunOut and FailedRunOut assemble these lines with the fixed progress
 * and failure lines, and Timeless masks elapsed times so real output can be compared with them.
 */
#include "expected_output.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <regex>

namespace tolvex::e2e {

std::string Sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning void.
  EXPECT_EQ(
      EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr), 1);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string ChunkSha256(const std::string& data) {
  constexpr size_t kChunk = 1048576;
  EXPECT_EQ(data.size() % kChunk, 0u);
  std::string digests;
  for (size_t at = 0; at < data.size(); at += kChunk) {
    // For example, 3 MiB of data yields three 32-byte digests, so the outer SHA-256 covers 96
    // bytes.
    digests += Sha256(data.substr(at, kChunk));
  }
  return Sha256(digests);
}

std::string List(const std::string& bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += " ";
    // The cast prints bytes 128 to 255 as positive numbers instead of the negative values a signed
    // char would give.
    out += std::to_string(static_cast<uint8_t>(bytes[i]));
  }
  return out + "]";
}

std::string DigestLines(const std::string& path, const std::string& digest,
                        size_t size, const char* label) {
  return path + " \n" + label + " " + List(digest) +
         " \n[fileSize]: " + std::to_string(size) + "\n";
}

std::string Patterned(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    // i*131 alone repeats every 256 bytes; i/4099 adds one every 4099 bytes, so byte 4099 is 138
    // where byte 3 is 137.
    data[i] = static_cast<char>((i * 131 + i / 4099) & 0xFF);
  }
  return data;
}

std::string Timeless(const std::string& out) {
  // The captured label and its spaces are kept, so "chunkTime:  3" becomes "chunkTime:  T"; a time
  // not followed by a newline is left as it is.
  return std::regex_replace(out, std::regex("([Tt]ime: +)[0-9]+\n"), "$1T\n");
}

std::string CombinedRunOut(const std::string& path, const std::string& data) {
  std::string whole = DigestLines(path, Sha256(data), data.size());
  // Below 4194304 bytes (4 MiB) only the whole-file digest prints; at or above it, the chunked
  // digest lines follow and are printed again when verifying.
  if (data.size() < 4194304) {
    return whole + kProgressLines + "all time: T\n" + whole +
           "verify time: T\nall time: T\n";
  }
  std::string chunk =
      DigestLines(path, ChunkSha256(data), data.size(), "[digestChunk]:");
  return whole + chunk + kProgressLines + "all time: T\nchunkTime:  T\n" +
         chunk + "verify time: T\nall time: T\n";
}

std::string FailedRunOut(const std::string& path, const std::string& data,
                         const std::string& message) {
  std::string lines = DigestLines(path, Sha256(data), data.size());
  if (data.size() >= 4194304) {
    lines +=
        DigestLines(path, ChunkSha256(data), data.size(), "[digestChunk]:");
  }
  return lines + kProgressLines + message + "\n" + kSignFailedLine;
}

}  // namespace tolvex::e2e

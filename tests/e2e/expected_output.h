#ifndef TOLVEX_TESTS_E2E_EXPECTED_OUTPUT_H_
#define TOLVEX_TESTS_E2E_EXPECTED_OUTPUT_H_

// Test data, and expected digests and digest lines computed independently
// of the tool (straight from OpenSSL's EVP_Digest), for the end-to-end tests.

#include <cstddef>
#include <string>

namespace tolvex::e2e {

// SHA-256 of data, as 32 raw bytes.
std::string Sha256(const std::string& data);

// SHA-256 over the SHA-256 of each 1 MiB chunk; data.size() must be a
// multiple of 1 MiB.
std::string ChunkSha256(const std::string& data);

// A byte string as the tool prints it: "[1 2 3]".
std::string List(const std::string& bytes);

// The three lines printed for a file: its path, label and digest, size.
std::string DigestLines(const std::string& path, const std::string& digest,
                        size_t size, const char* label = "[digest]:");

// size bytes of a fixed pattern that does not repeat every 256 bytes.
std::string Patterned(size_t size);

// The client's two progress lines around the exchange, and the line that
// ends a signing run that failed.
inline constexpr char kProgressLines[] = "这里吗\n是这里\n";
inline constexpr char kSignFailedLine[] = "[qv ERR] failed to sign the elf\n";

// out with every elapsed time ("all time: 12", "chunkTime:  3") read "T".
std::string Timeless(const std::string& out);

// What a combined run (-f, --conf, -s) that signs and verifies the file at
// path, of content data, prints, elapsed times read "T".
std::string CombinedRunOut(const std::string& path, const std::string& data);

// What a signing run of that file prints when the exchange fails with
// message.
std::string FailedRunOut(const std::string& path, const std::string& data,
                         const std::string& message);

}  // namespace tolvex::e2e

#endif  // TOLVEX_TESTS_E2E_EXPECTED_OUTPUT_H_

#ifndef TOLVEX_VERIFY_MANIFEST_H_
#define TOLVEX_VERIFY_MANIFEST_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/status.h"

// Signed checksum lists: the format that sha256sum writes, read back.
namespace tolvex::verify {

// A manifest is read whole and verified like any file below the chunk
// threshold, so it must stay below it: 4194303 bytes, some 40,000 lines.
inline constexpr int64_t kMaxManifestSize = 4194303;

// One line "HASH  NAME" (text) or "HASH *NAME" (binary): 64 hexadecimal
// digits, either case, a space, a space or "*", the name. A line that
// starts with a backslash has an escaped name, as sha256sum writes a name
// holding a line break, a carriage return or a backslash: "\\n", "\\r"
// and "\\\\" stand for them.
struct ManifestEntry {
  size_t line = 0;  // 1-based
  Bytes sha256;     // 32 octets
  bool binary = false;
  std::string name;  // unescaped
};

// A line that is none of these, with its number and why.
struct ManifestLineError {
  size_t line = 0;
  std::string message;
};

struct Manifest {
  std::vector<ManifestEntry> entries;
  std::vector<ManifestLineError> errors;
};

// Reads every line of text, in order. Lines end in "\n" (a last line
// without one counts), one "\r" before it is dropped, and empty lines are
// skipped. Never fails as a whole: each line that does not parse is an
// error with its reason ("not a sha256sum line", BSD-style "SHA256 (NAME) =
// HASH" lines, hashes of another length, unknown escapes, empty names).
Manifest ParseManifest(std::string_view text);

// The path of a listed name: relative to the directory of manifest_path
// (as given: "" when it has no slash), never outside it by name alone.
// Fails with a fixed reason for an absolute name ("absolute names are not
// followed"), one with a ".." component (".. is not followed") and one
// with a NUL byte.
StatusOr<std::string> ListedPath(std::string_view manifest_path,
                                 std::string_view name);

}  // namespace tolvex::verify

#endif  // TOLVEX_VERIFY_MANIFEST_H_

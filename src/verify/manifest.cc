/*
 * Parses a sha256sum checksum list into entries and per-line errors, and turns a listed name into
 * a path beside the manifest. ParseManifest splits the text into lines, skips blank ones and hands
 * each of the others to ParseLine, which accepts "HASH  NAME" or "HASH *NAME" with a 64-digit hash
 * and an optional leading backslash marking an escaped name. ListedPath refuses names with a NUL
 * byte, absolute names and names with a ".." component.
 */
#include "verify/manifest.h"

#include <optional>

namespace tolvex::verify {
namespace {

// Accepts either case; -1 marks a character that is not a hexadecimal digit.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The leading run of hexadecimal digits of line.
size_t HexRun(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && HexValue(line[n]) >= 0) ++n;
  return n;
}

// Only \\, \n and \r are accepted; any other escape, or a lone backslash at the end, fails.
std::optional<std::string> Unescape(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '\\') {
      out += name[i];
      continue;
    }
    if (++i == name.size()) return std::nullopt;
    switch (name[i]) {
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

// One line without its line break; the error's reason on failure.
StatusOr<ManifestEntry> ParseLine(std::string_view line) {
  // BSD tag lines, escaped or not, get a message of their own.
  if (line.starts_with("SHA256 (") || line.starts_with("\\SHA256 (")) {
    return Error(
        "a BSD-style line (sha256sum --tag); write the list without --tag");
  }
  // The leading backslash only marks an escaped name; it is removed before the hash is read.
  const bool escaped = line.starts_with('\\');
  if (escaped) line.remove_prefix(1);
  const size_t digits = HexRun(line);
  if (digits != 64) {
    // A run of hex digits ended by a space gets its length named, e.g. 40 digits gives "the hash
    // has 40 hexadecimal digits…".
    if (digits > 0 && digits < line.size() && line[digits] == ' ') {
      return Error("the hash has " + std::to_string(digits) +
                   " hexadecimal digits, not the 64 of a SHA-256");
    }
    return Error(
        "not a sha256sum line (HASH, two spaces or a space and *, "
        "NAME)");
  }
  // Column 64 must be a space, and column 65 a space (text) or '*' (binary).
  if (line.size() < 66 || line[64] != ' ' ||
      (line[65] != ' ' && line[65] != '*')) {
    return Error(
        "not a sha256sum line (HASH, two spaces or a space and *, "
        "NAME)");
  }
  ManifestEntry entry;
  entry.binary = line[65] == '*';
  // Each pair of hex digits becomes one byte, the high digit first, so an entry holds 32 bytes.
  for (size_t i = 0; i < 64; i += 2) {
    entry.sha256.push_back(
        static_cast<uint8_t>(HexValue(line[i]) * 16 + HexValue(line[i + 1])));
  }
  std::string_view name = line.substr(66);
  if (escaped) {
    std::optional<std::string> unescaped = Unescape(name);
    if (!unescaped) {
      return Error("the name has an escape other than \\\\, \\n and \\r");
    }
    entry.name = std::move(*unescaped);
  } else {
    entry.name = std::string(name);
  }
  // A line that ends right after the separator leaves an empty name.
  if (entry.name.empty()) return Error("the name is empty");
  return entry;
}

}  // namespace

Manifest ParseManifest(std::string_view text) {
  Manifest out;
  // number counts blank lines too, so errors and entries carry the line numbers of the text.
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // A last line without a line break is taken whole.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    // CRLF line ends are accepted by dropping the '\r'.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    StatusOr<ManifestEntry> entry = ParseLine(line);
    if (entry.ok()) {
      entry->line = number;
      out.entries.push_back(std::move(*entry));
    } else {
      out.errors.push_back({number, entry.status().message()});
    }
  }
  return out;
}

StatusOr<std::string> ListedPath(std::string_view manifest_path,
                                 std::string_view name) {
  if (name.find('\0') != std::string_view::npos) {
    return Error("a name with a NUL byte names no file");
  }
  if (name.starts_with('/')) return Error("absolute names are not followed");
  // Every component between slashes is checked, the last one included; "a/../b" is refused,
  // "a/..b" is not.
  for (size_t at = 0; at <= name.size();) {
    size_t end = name.find('/', at);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(at, end - at) == "..") {
      return Error(".. is not followed");
    }
    at = end + 1;
  }
  const size_t slash = manifest_path.rfind('/');
  // The name is joined to the manifest's directory: "dl/SUMS" and "x.iso" give "dl/x.iso"; with no
  // slash the name is returned unchanged.
  if (slash == std::string_view::npos) return std::string(name);
  return std::string(manifest_path.substr(0, slash + 1)) + std::string(name);
}

}  // namespace tolvex::verify

/*
 * Edits ca-certificates' configuration one entry at a time. Lines splits the text, and KindOf
 * classifies each line against the entry after trimming blanks. ConfStateOf, ConfDisable and
 * ConfRemove scan those kinds; the last two rebuild the text with Join, which ends every line with
 * "\n". ReadConf and RewriteConf read the file under a size cap and replace it through an atomic
 * write.
 */
#include "cmd/trust_conf.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/file.h"
#include "cert/trust_dir.h"
#include "cmd/trust_files.h"

namespace tolvex::cmd {
namespace {

constexpr size_t kMaxConfSize = 16 * 1024 * 1024;

enum class LineKind { kOther, kEnabled, kDisabled };

// "\r" counts as a blank, so lines ending in "\r\n" match; "\n" never reaches here because Lines
// strips it.
std::string_view Trim(std::string_view s) {
  const char* blanks = " \t\r\v\f";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

LineKind KindOf(std::string_view line, std::string_view entry) {
  std::string_view t = Trim(line);
  if (t.empty() || t[0] == '#') return LineKind::kOther;
  if (t[0] == '!') {
    // Blanks may follow the mark, so "! entry" is disabled, while "!!entry" trims to "!entry" and
    // is another line.
    return Trim(t.substr(1)) == entry ? LineKind::kDisabled : LineKind::kOther;
  }
  return t == entry ? LineKind::kEnabled : LineKind::kOther;
}

// The lines of text, each without its "\n"; a last line without one is kept.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find('\n', i);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(i, end - i));
    // Example: "a\n\nb" gives "a", "" and "b"; "a\n" gives just "a"; empty text gives no lines.
    i = end + 1;
  }
  return lines;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

}  // namespace

ConfState ConfStateOf(std::string_view text, std::string_view entry) {
  ConfState state = ConfState::kAbsent;
  for (std::string_view line : Lines(text)) {
    LineKind k = KindOf(line, entry);
    // An enabled line returns at once, wherever a "!" line stands.
    if (k == LineKind::kEnabled) return ConfState::kEnabled;
    if (k == LineKind::kDisabled) state = ConfState::kDisabled;
  }
  return state;
}

std::string ConfDisable(std::string_view text, std::string_view entry) {
  const std::string disabled = "!" + std::string(entry);
  std::vector<std::string> out;
  bool have = false;
  for (std::string_view line : Lines(text)) {
    LineKind k = KindOf(line, entry);
    if (k == LineKind::kOther) {
      out.emplace_back(line);
    } else if (!have) {
      out.push_back(k == LineKind::kDisabled ? std::string(line) : disabled);
      have = true;
    }
  }
  if (!have) out.push_back(disabled);
  return Join(out);
}

std::string ConfRemove(std::string_view text, std::string_view entry) {
  std::vector<std::string> out;
  for (std::string_view line : Lines(text)) {
    if (KindOf(line, entry) == LineKind::kOther) out.emplace_back(line);
  }
  return Join(out);
}

StatusOr<std::optional<std::string>> ReadConf(const std::string& path) {
  struct stat st;
  // Only ENOENT means absent; any other stat failure falls through to the read, which reports its
  // own error.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return std::optional<std::string>();
  }
  StatusOr<Bytes> data = cert::ReadBoundedFile(path, kMaxConfSize);
  if (!data.ok()) return data.status();
  return std::optional<std::string>(ToString(*data));
}

Status RewriteConf(const std::string& path, std::string_view text) {
  char resolved[PATH_MAX];
  // Resolving first makes the rename replace the link's target and leave the link itself in place.
  if (::realpath(path.c_str(), resolved) == nullptr) {
    return PathError("resolve", path, errno);
  }
  struct stat st;
  if (::stat(resolved, &st) != 0) return PathError("stat", resolved, errno);
  return WriteFileAtomically(resolved, text, st.st_mode & 07777,
                             FileOwner{st.st_uid, st.st_gid});
}

}  // namespace tolvex::cmd

/*
 * Reads, queries and rewrites ca-certificates' configuration text one line at a time. Lines splits
 * the text, and Parse sorts each trimmed line into one of three kinds: comment or blank, enabled
 * entry, or "!" entry. ConfStateOf, ConfIndex, ConfDisableAll and ConfRemove all build on that one
 * classification, so they agree on which lines name an entry. ReadConf and WriteConf carry the
 * text between the file inside root and these pure functions; ReadConf turns a missing file into
 * nullopt rather than an error.
 */
#include "trust/conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/file.h"

namespace tolvex::trust {
namespace {

// Size bound handed to ReadFileBounded.
constexpr size_t kMaxConfSize = 16 * 1024 * 1024;

// kOther covers blank lines and comments; KindOf also uses it for lines that name another entry.
enum class LineKind { kOther, kEnabled, kDisabled };

std::string_view Trim(std::string_view s) {
  const char* blanks = " \t\r\v\f";
  size_t b = s.find_first_not_of(blanks);
  // Without this return, an all-blank line would reach substr(npos, ...), which throws; " \t"
  // gives an empty view instead.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

// The lines of text, each without its "\n"; a last line without one is kept.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t i = 0;
  // A trailing newline adds no empty line: "a\n" gives only "a", because i becomes 2, which equals
  // the size. "a\nb" gives "a" and "b", and "" gives no line.
  while (i < text.size()) {
    size_t end = text.find('\n', i);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(i, end - i));
    i = end + 1;
  }
  return lines;
}

// The entry a line names and how, in one look.
LineKind Parse(std::string_view line, std::string_view* entry) {
  std::string_view t = Trim(line);
  // "#" counts only as the first character after trimming, so "x # y" is an enabled line.
  if (t.empty() || t[0] == '#') return LineKind::kOther;
  // Blanks after the mark are trimmed too, so "! x" names x.
  if (t[0] == '!') {
    *entry = Trim(t.substr(1));
    return LineKind::kDisabled;
  }
  *entry = t;
  return LineKind::kEnabled;
}

// Exact match after trimming, so "r.crt.bak" is kOther for the entry "r.crt".
LineKind KindOf(std::string_view line, std::string_view entry) {
  std::string_view named;
  LineKind k = Parse(line, &named);
  return named == entry ? k : LineKind::kOther;
}

}  // namespace

ConfState ConfStateOf(std::string_view text, std::string_view entry) {
  ConfState state = ConfState::kAbsent;
  for (std::string_view line : Lines(text)) {
    LineKind k = KindOf(line, entry);
    // An enabled line returns at once, while a "!" line only sets state. So "!x\nx" and "x\n!x"
    // both give kEnabled.
    if (k == LineKind::kEnabled) return ConfState::kEnabled;
    if (k == LineKind::kDisabled) state = ConfState::kDisabled;
  }
  return state;
}

ConfIndex::ConfIndex(std::string_view text) {
  for (std::string_view line : Lines(text)) {
    std::string_view entry;
    LineKind k = Parse(line, &entry);
    if (k == LineKind::kOther) continue;
    // operator[] first inserts a value-initialised state, kAbsent. An enabled state then stays; a
    // "!" line turns only a non-enabled state into kDisabled, giving the same precedence as
    // ConfStateOf.
    ConfState& state = states_[std::string(entry)];
    if (k == LineKind::kEnabled) {
      state = ConfState::kEnabled;
    } else if (state != ConfState::kEnabled) {
      state = ConfState::kDisabled;
    }
  }
}

ConfState ConfIndex::StateOf(const std::string& entry) const {
  auto it = states_.find(entry);
  // An entry no line named is kAbsent.
  return it == states_.end() ? ConfState::kAbsent : it->second;
}

std::string ConfDisable(std::string_view text, std::string_view entry) {
  return ConfDisableAll(text, {std::string(entry)});
}

std::string ConfDisableAll(std::string_view text,
                           const std::vector<std::string>& entries) {
  // Each entry's line, once written.
  std::unordered_map<std::string_view, bool> written;
  // emplace keeps the first of duplicate entries, so a name listed twice produces one line. The
  // keys view the strings of entries, which outlive the map.
  for (const std::string& e : entries) written.emplace(e, false);
  std::string out;
  out.reserve(text.size() + entries.size() * 32);
  // The first line of a listed entry is written as a "!" line: a disabled line is kept byte for
  // byte, while an enabled one becomes "!" plus the trimmed name. Every later line of that entry
  // is dropped, enabled or not.
  for (std::string_view line : Lines(text)) {
    std::string_view entry;
    LineKind k = Parse(line, &entry);
    // kOther lines are kept without a lookup, so a blank or comment line never matches an entry.
    auto it = k == LineKind::kOther ? written.end() : written.find(entry);
    if (it == written.end()) {
      out.append(line);
      out += '\n';
    } else if (!it->second) {
      if (k == LineKind::kDisabled) {
        out.append(line);
      } else {
        out += '!';
        out.append(it->first);
      }
      out += '\n';
      it->second = true;
    }
  }
  // Entries that had no line are appended in the order of entries. Marking each as written keeps a
  // repeated name from being appended twice.
  for (const std::string& e : entries) {
    auto it = written.find(e);
    if (it->second) continue;
    out += '!';
    out += e;
    out += '\n';
    it->second = true;
  }
  return out;
}
// Drops both enabled and "!" lines of entry. Every kept line gets a '\n', so a last line without
// one gains it.
std::string ConfRemove(std::string_view text, std::string_view entry) {
  std::string out;
  for (std::string_view line : Lines(text)) {
    if (KindOf(line, entry) != LineKind::kOther) continue;
    out.append(line);
    out += '\n';
  }
  return out;
}

StatusOr<std::optional<std::string>> ReadConf(const RootDir& root,
                                              const std::string& path) {
  StatusOr<Bytes> data = ReadFileBounded(
      root.Shown(path), kMaxConfSize,
      {.regular_only = true,
       .open = [&](int flags) { return root.OpenAt(path, flags); }});
  if (!data.ok()) {
    // Only kNotFound becomes nullopt; any other status is returned as it is.
    if (data.status().code() == StatusCode::kNotFound) {
      return std::optional<std::string>();
    }
    return data.status();
  }
  return std::optional<std::string>(ToString(*data));
}

Status WriteConf(const RootDir& root, const std::string& path,
                 std::string_view text) {
  // path is resolved inside root to a Place, and the write's status is returned unchanged.
  StatusOr<Place> place = root.Locate(path);
  if (!place.ok()) return place.status();
  return WriteAtPlace(*place, text);
}

}  // namespace tolvex::trust

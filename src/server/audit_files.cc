/*
 * Lists the files of one audit log, oldest first, and reads one such file line by line.
 * ReadDirectory scans a directory once, keeping every regular file name and grouping the rotated
 * ones by base name under an order key of stamp and number. Ordered turns one base's group into
 * paths and adds the current file last when it was among the names. AuditLogFiles starts from the
 * log's path, and AuditLogFilesInDirectory first has to find the single log in a directory.
 * ForEachAuditLine reads in 64 KiB blocks and hands out whole lines.
 */
#include "server/audit_files.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "base/file.h"

namespace tolvex::server {
namespace {

namespace fs = std::filesystem;

// Whether name is BASE.YYYYMMDDTHHMMSSZ or BASE.YYYYMMDDTHHMMSSZ.N; sets the
// base and the order key (stamp, N).
bool RotatedName(const std::string& name, std::string* base,
                 std::pair<std::string, uint64_t>* key) {
  std::string rest = name;
  // An unnumbered file keeps N at 0, so it sorts before STAMP.1 of the same stamp; the fixed-width
  // stamps compare as text in time order.
  uint64_t n = 0;
  // The part after the last dot counts as N only when it is 1 to 9 digits, which keeps stoull in
  // range; otherwise rest stays the whole name and the stamp test decides.
  size_t dot = rest.rfind('.');
  if (dot != std::string::npos && dot + 1 < rest.size() &&
      std::all_of(rest.begin() + dot + 1, rest.end(),
                  [](char c) { return c >= '0' && c <= '9'; }) &&
      rest.size() - dot - 1 <= 9) {
    n = std::stoull(rest.substr(dot + 1));
    rest.resize(dot);
  }
  // At least one base character, the dot and the 16-character stamp.
  if (rest.size() < 18) return false;
  std::string stamp = rest.substr(rest.size() - 16);
  if (rest[rest.size() - 17] != '.' || stamp[8] != 'T' || stamp[15] != 'Z') {
    return false;
  }
  // Position 8 is the T checked above.
  for (size_t i = 0; i < 15; ++i) {
    if (i != 8 && (stamp[i] < '0' || stamp[i] > '9')) return false;
  }
  *base = rest.substr(0, rest.size() - 17);
  *key = {stamp, n};
  return !base->empty();
}

using Logs =
    std::map<std::string, std::map<std::pair<std::string, uint64_t>, fs::path>>;

Status ReadDirectory(const fs::path& dir, Logs* logs,
                     std::set<std::string>* names) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Error("audit " + dir.string() + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Error("audit " + dir.string() + ": " + ec.message());
    // An entry that is not a regular file is skipped, so it never counts as the current file.
    if (!it->is_regular_file(ec)) continue;
    std::string name = it->path().filename().string();
    names->insert(name);
    std::string base;
    std::pair<std::string, uint64_t> key;
    if (RotatedName(name, &base, &key)) (*logs)[base][key] = it->path();
  }
  return OkStatus();
}

std::vector<std::string> Ordered(const Logs& logs, const std::string& base,
                                 const fs::path& dir, bool current) {
  std::vector<std::string> out;
  auto it = logs.find(base);
  if (it != logs.end()) {
    for (const auto& [key, p] : it->second) out.push_back(p.string());
  }
  if (current) out.push_back((dir / base).string());
  return out;
}

}  // namespace

StatusOr<std::vector<std::string>> AuditLogFiles(const std::string& path) {
  fs::path p(path);
  // The directory is read as "." when the path has none, but the returned paths keep the bare form
  // as given.
  fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  Logs logs;
  std::set<std::string> names;
  Status st = ReadDirectory(dir, &logs, &names);
  if (!st.ok()) return st;
  std::string base = p.filename().string();
  std::vector<std::string> out =
      Ordered(logs, base, p.parent_path(), names.count(base) != 0);
  return out;
}

StatusOr<std::vector<std::string>> AuditLogFilesInDirectory(
    const std::string& dir) {
  Logs logs;
  std::set<std::string> names;
  Status st = ReadDirectory(dir, &logs, &names);
  if (!st.ok()) return st;
  std::set<std::string> bases;
  for (const auto& [base, files] : logs) bases.insert(base);
  // Rotated files name the log; only when there are none does a *.jsonl file stand for it, and a
  // bare ".jsonl" is skipped.
  if (bases.empty()) {
    for (const std::string& n : names) {
      if (n.size() > 6 && n.ends_with(".jsonl")) bases.insert(n);
    }
  }
  if (bases.empty()) return Error(dir + ": no audit log in it");
  if (bases.size() > 1) {
    std::string list;
    for (const std::string& b : bases) list += (list.empty() ? "" : ", ") + b;
    return Error(dir + ": holds several audit logs (" + list + "): name one");
  }
  const std::string& base = *bases.begin();
  return Ordered(logs, base, fs::path(dir), names.count(base) != 0);
}

Status ForEachAuditLine(
    const std::string& path,
    const std::function<bool(std::string_view, bool)>& line) {
  StatusOr<File> file = File::Open(path);
  if (!file.ok()) return file.status();
  std::vector<uint8_t> block(64 << 10);
  std::string pending;
  while (true) {
    StatusOr<size_t> got = file->Read(block.data(), block.size());
    if (!got.ok()) return got.status();
    if (*got == 0) break;
    pending.append(reinterpret_cast<const char*>(block.data()), *got);
    // Whole lines are handed out as views into pending, then dropped; what remains is the start of
    // a line the next block continues.
    size_t start = 0;
    for (size_t eol; (eol = pending.find('\n', start)) != std::string::npos;
         start = eol + 1) {
      if (!line(std::string_view(pending).substr(start, eol - start), true)) {
        return OkStatus();
      }
    }
    pending.erase(0, start);
  }
  // A last line without a break is still reported, but its return value no longer matters.
  if (!pending.empty()) line(pending, false);
  return OkStatus();
}

}  // namespace tolvex::server

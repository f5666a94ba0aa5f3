/*
 * Keeps the Merkle tree over the audit log's lines, and rebuilds it from the files after a
 * restart. Recover, or CountLines when no signer is set, must run before any line is written, so
 * that range_ and since_head_ match what is on disk. Line then numbers each new line, chains it to
 * prev and appends its leaf hash. HeadFields snapshots the tree as checkpoint fields, and Due
 * tells the writer when to emit one. ParseHeadLine is the shared reader of checkpoint lines, used
 * here during recovery and by the verifier.
 */
#include "server/audit_tree.h"

#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json_string.h"
#include "server/audit_files.h"

namespace tolvex::server {
namespace {

std::string B64(const merkle::Hash& h) {
  return Base64Encode(ByteView(h.data(), h.size()));
}

// Fails on a non-string, on bad base64, or on a decoded length other than the hash size; the size
// check comes before the copy, so out is never partly filled.
bool FromB64(const nlohmann::json& j, merkle::Hash* out) {
  if (!j.is_string()) return false;
  StatusOr<Bytes> b = Base64Decode(j.get<std::string>());
  if (!b.ok() || b->size() != out->size()) return false;
  std::copy(b->begin(), b->end(), out->begin());
  return true;
}

// Wall-clock UTC at whole seconds; the format yields 20 characters, which fits the 32-byte buffer.
std::string UtcSeconds() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Whether the line begins the log: its "prev" is the chain's start.
bool Genesis(std::string_view line) {
  // The match is on the exact ending text, so a line whose last member is not that "prev", or that
  // has bytes after the brace, is not taken as the log's first line.
  return line.ends_with(
      "\"prev\":\"0000000000000000000000000000000000000000000000000000000000"
      "000000\"}");
}

}  // namespace

// The substring test is only a fast filter: a line that merely contains the text, for example
// inside another string, still parses to "not a checkpoint" rather than to an error.
StatusOr<std::optional<HeadLine>> ParseHeadLine(std::string_view line) {
  // Most lines are requests: those are known without parsing.
  if (line.find("\"event\":\"checkpoint\"") == std::string_view::npos) {
    return std::optional<HeadLine>();
  }
  // Parsing without exceptions yields a discarded value on invalid JSON, which fails is_object and
  // so counts as "not a checkpoint".
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object() || !j.contains("event") || j["event"] != "checkpoint") {
    return std::optional<HeadLine>();
  }
  // Once the line is known to be a checkpoint, any missing or mistyped member is an error, not "no
  // head".
  Status bad = Error("malformed checkpoint line");
  HeadLine h;
  if (!j.contains("tree_size") || !j["tree_size"].is_number_unsigned() ||
      !j.contains("root_hash") || !FromB64(j["root_hash"], &h.root) ||
      !j.contains("range") || !j["range"].is_array()) {
    return bad;
  }
  h.tree_size = j["tree_size"].get<uint64_t>();
  // A single undecodable range hash fails the whole line.
  for (const nlohmann::json& r : j["range"]) {
    merkle::Hash x;
    if (!FromB64(r, &x)) return bad;
    h.range.push_back(x);
  }
  // An absent "checkpoint" member is an unsigned head, and note stays empty.
  if (j.contains("checkpoint")) {
    if (!j["checkpoint"].is_string()) return bad;
    h.note = j["checkpoint"].get<std::string>();
  }
  return std::optional<HeadLine>(std::move(h));
}

// Walks the files from newest to oldest and stops at the first file holding a numbered line;
// within that file the last such line wins. Example: seq 41 followed by 2 lines in its file and 3
// in a newer file gives 41 + 1 + 5 = 47, so the next line gets seq 47.
StatusOr<bool> AuditTree::CountLines(const std::vector<std::string>& files) {
  // The newest line that has a number, and the lines after it.
  std::optional<uint64_t> last;
  uint64_t after = 0;
  for (size_t i = files.size(); i-- > 0 && !last;) {
    uint64_t in_file = 0;
    std::optional<uint64_t> found;
    uint64_t found_after = 0;
    Status st = ForEachAuditLine(files[i], [&](std::string_view l, bool) {
      ++in_file;
      // The last ",\"seq\":" in the line is used, and from_chars stops at the first non-digit, so
      // the following "prev" member does no harm.
      size_t at = l.rfind(",\"seq\":");
      uint64_t v = 0;
      if (at != std::string_view::npos) {
        std::string_view d = l.substr(at + 7);
        auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
        if (ec == std::errc() && end != d.data()) {
          found = v;
          found_after = 0;
          return true;
        }
      }
      ++found_after;
      return true;
    });
    if (!st.ok()) return st;
    if (found) {
      last = found;
      after += found_after;
    } else {
      after += in_file;
    }
  }
  // Lines before any was numbered count from the log's first.
  range_ = merkle::CompactRange(last ? *last + 1 + after : after);
  since_head_ = 0;
  // Always true: numbering goes on whether or not a numbered line was found.
  return true;
}

// First pass, newest file first: a file qualifies at its first line if that line begins the log,
// or at any checkpoint line. The callback returns false to stop reading once one is found.
StatusOr<bool> AuditTree::Recover(const std::vector<std::string>& files) {
  // Without a key no head is made: the lines' numbers go on from the last.
  if (options_.signer == nullptr) return CountLines(files);
  // The newest file that holds a checkpoint line or the log's first line.
  size_t start = files.size();
  bool empty = true;
  for (size_t i = files.size(); i-- > 0 && start == files.size();) {
    bool first = true;
    Status st = ForEachAuditLine(files[i], [&](std::string_view l, bool) {
      empty = false;
      if ((first && Genesis(l)) ||
          l.find("\"event\":\"checkpoint\"") != std::string_view::npos) {
        start = i;
        return false;
      }
      first = false;
      return true;
    });
    if (!st.ok()) return st;
  }
  range_ = merkle::CompactRange();
  since_head_ = 0;
  // No starting point: true only for a log with no lines at all, where a fresh tree is right;
  // false when lines exist but nothing to start from.
  if (start == files.size()) return empty;
  // Second pass: lines before the starting point in the start file are read but never appended,
  // because known is still false.
  bool known = false, first = true;
  for (size_t i = start; i < files.size(); ++i) {
    Status st = ForEachAuditLine(files[i], [&](std::string_view l, bool) {
      if (first && Genesis(l)) known = true;
      first = false;
      // A checkpoint line that fails to parse, or whose hashes do not form a range, falls through
      // to the else branch and counts as an ordinary pending line.
      StatusOr<std::optional<HeadLine>> head = ParseHeadLine(l);
      StatusOr<merkle::CompactRange> from =
          head.ok() && head->has_value()
              ? merkle::CompactRange::FromHashes((*head)->tree_size,
                                                 (*head)->range)
              : StatusOr<merkle::CompactRange>(Error("no head"));
      if (from.ok()) {
        range_ = std::move(*from);
        since_head_ = 0;
        known = true;
      } else if (known) {
        ++since_head_;
      }
      // A checkpoint line is appended after its range is restored, matching Line with head set,
      // where the head line itself becomes the next leaf.
      if (known) range_.Append(merkle::LeafHash(l));
      return true;
    });
    if (!st.ok()) return st;
  }
  // False if the start file was chosen for a checkpoint line that could not be restored.
  return known;
}

// The seq is range_.end() before the append, so a line's number is its leaf index. Example: after
// 46 lines, the new line carries seq 46 and the tree's end becomes 47.
std::string AuditTree::Line(std::string_view fields, std::string_view prev,
                            bool head) {
  std::string line = "{";
  line += fields;
  line += ",\"seq\":" + std::to_string(range_.end()) + ",\"prev\":\"";
  line += prev;
  line += "\"}";
  range_.Append(merkle::LeafHash(line));
  since_head_ = head ? 0 : since_head_ + 1;
  return line;
}

// Here 7 is the length of ,"seq": and 9 the length of ,"prev":", and prev is taken to be 64
// characters. Example: 10 bytes of fields at seq 123 give 1+10+7+3+9+64+2 = 96.
size_t AuditTree::LineSize(std::string_view fields) const {
  // "{" fields ",\"seq\":" N ",\"prev\":\"" 64 hex digits "\"}"
  return 1 + fields.size() + 7 + std::to_string(range_.end()).size() + 9 + 64 +
         2;
}

// tree_size and range describe the tree before the checkpoint line; the line itself becomes the
// next leaf once it is passed to Line with head set.
StatusOr<std::string> AuditTree::HeadFields(std::string* note) {
  note->clear();
  merkle::Hash root = range_.Root();
  std::string f = "\"time\":\"" + UtcSeconds() +
                  "\",\"event\":\"checkpoint\",\"tree_size\":" +
                  std::to_string(range_.end()) + ",\"root_hash\":\"" +
                  B64(root) + "\",\"range\":[";
  // The node hashes are written in nodes() order, which is the order FromHashes reads back on
  // recovery and in the verifier.
  for (size_t i = 0; i < range_.nodes().size(); ++i) {
    f += (i == 0 ? "\"" : ",\"") + B64(range_.nodes()[i].hash) + "\"";
  }
  f += "]";
  if (options_.signer != nullptr) {
    Checkpoint c{
        options_.origin.empty() ? options_.signer->name() : options_.origin,
        range_.end(), root};
    StatusOr<std::string> signed_note =
        options_.signer->Sign(CheckpointText(c));
    // On a signing failure, last_head_ is left unchanged, so Due stays true and a later attempt is
    // made.
    if (!signed_note.ok()) return signed_note.status();
    *note = std::move(*signed_note);
    f += ",\"checkpoint\":";
    AppendJsonString(&f, *note, JsonEscapes::kServer);
  }
  last_head_ = std::chrono::steady_clock::now();
  return f;
}

// With no pending line, a checkpoint never falls due, whatever the time. Example: with every_lines
// at 1000, the 1000th line since the last head makes it due at once.
bool AuditTree::Due(std::chrono::steady_clock::time_point now) const {
  return options_.signer != nullptr && since_head_ > 0 &&
         (since_head_ >= options_.every_lines || now >= deadline());
}

}  // namespace tolvex::server

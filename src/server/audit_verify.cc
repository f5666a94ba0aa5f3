/*
 * Checks an audit log's Merkle tree and signed checkpoints, reads a checkpoint an operator kept,
 * and formats one for a system log. VerifyAuditTree streams every line through a single callback
 * that rebuilds a compact range. For each line it checks "seq" against the tree index, each
 * checkpoint's stated size and root against the lines before it, and each note's signature. When
 * an older checkpoint is given, the callback snapshots the range at that size and proves
 * consistency from it to each later signed checkpoint. CheckpointLogLine writes the "audit
 * checkpoint " line that ReadKeptCheckpoint reads back.
 */
#include "server/audit_verify.h"

#include <charconv>

#include "base/base64.h"
#include "base/file.h"
#include "server/audit_files.h"
#include "server/audit_tree.h"

namespace tolvex::server {
namespace {

// The same ending that Genesis in audit_tree.cc tests for; both must change together.
constexpr std::string_view kGenesisEnd =
    "\"prev\":\"0000000000000000000000000000000000000000000000000000000000000"
    "000\"}";
constexpr std::string_view kLogLine = "audit checkpoint ";

// The line's "seq", if it has one: the member before "prev", at the end.
std::optional<uint64_t> Seq(std::string_view line) {
  // The last occurrence is taken, so "seq"-like text inside an earlier field is not used. Example:
  // a line ending ,"seq":12,"prev":"…"} yields 12.
  size_t at = line.rfind(",\"seq\":");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view digits = line.substr(at + 7);
  uint64_t v = 0;
  auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  if (ec != std::errc() || end == digits.data()) return std::nullopt;
  return v;
}

}  // namespace

TreeCheck VerifyAuditTree(const std::vector<std::string>& files,
                          const NoteVerifier& key,
                          const std::optional<Checkpoint>& old) {
  TreeCheck r;
  merkle::CompactRange range;
  bool started = false;
  // at_old is the range when the tree reached old->size. from_old starts empty at that size and
  // receives every later leaf. Together they supply the node hashes for consistency proofs without
  // keeping any lines.
  std::optional<merkle::CompactRange> at_old, from_old;
  auto old_matches = [&]() {
    at_old = range;
    from_old = merkle::CompactRange(range.end());
    return range.Root() == old->root;
  };
  for (const std::string& path : files) {
    uint64_t n = 0;
    // Returning false stops the read, so message always holds the first failure.
    auto check = [&](std::string_view line, bool complete) {
      ++n;
      ++r.lines;
      std::string where = path + ":" + std::to_string(n) + ": ";
      auto fail = [&](const std::string& what) {
        r.ok = false;
        r.message = where + what;
        return false;
      };
      if (!complete) return fail("the last line is cut short (no line break)");
      StatusOr<std::optional<HeadLine>> parsed = ParseHeadLine(line);
      if (!parsed.ok()) return fail(parsed.status().message());
      const std::optional<HeadLine>& head = *parsed;
      // Unsigned heads are still checked for size and root below, but they are not counted as
      // checkpoints.
      const bool is_signed = head && !head->note.empty();
      if (is_signed) {
        StatusOr<std::string> text = OpenNote(head->note, key);
        // The signature is checked before the start logic, so even the starting checkpoint must be
        // signed by key.
        if (!text.ok()) return fail("checkpoint: " + text.status().message());
        StatusOr<Checkpoint> c = ParseCheckpoint(*text);
        if (!c.ok() || c->size != head->tree_size || c->root != head->root) {
          return fail("the signed checkpoint is not the line's tree head");
        }
      }
      // The first line fixes where the tree starts: the log's first line starts from an empty
      // range, and a signed checkpoint restores its stated range once its hashes give its root.
      if (!started) {
        if (line.ends_with(kGenesisEnd)) {
          r.start = "the log's first line";
        } else if (is_signed) {
          StatusOr<merkle::CompactRange> from =
              merkle::CompactRange::FromHashes(head->tree_size, head->range);
          if (!from.ok() || from->Root() != head->root) {
            return fail(
                "the checkpoint's subtree hashes do not give its tree head");
          }
          range = std::move(*from);
          r.first_seq = head->tree_size;
          r.start = "the checkpoint of " + std::to_string(head->tree_size) +
                    " lines at " + path + ":" + std::to_string(n);
          // The snapshot of old can only be taken if the tree has not yet passed old->size at the
          // start.
          if (old && old->size < range.end()) {
            return fail("the checkpoint given (" + std::to_string(old->size) +
                        " lines) is older than the first file given; give "
                        "the files before it too");
          }
        } else {
          return fail(
              "the log begins neither at its first line nor at a signed "
              "checkpoint: its beginning was removed, or not all its files "
              "are given");
        }
        started = true;
      }
      const uint64_t index = range.end();
      // Lines without "seq" are not checked for their number.
      if (std::optional<uint64_t> seq = Seq(line); seq && *seq != index) {
        return fail("\"seq\" is " + std::to_string(*seq) + " where line " +
                    std::to_string(index) +
                    " of the log stands: lines were removed or added");
      }
      // Taken just before the line at index old->size is appended, that is, over exactly the first
      // old->size lines; at_old being set keeps this to a single run.
      if (old && !at_old && index == old->size && !old_matches()) {
        return fail("the first " + std::to_string(old->size) +
                    " lines of the log do not match the checkpoint given: "
                    "they were rewritten");
      }
      if (head) {
        if (head->tree_size != index) {
          return fail("the checkpoint counts " +
                      std::to_string(head->tree_size) + " lines, but " +
                      std::to_string(index) +
                      " come before it: lines were removed or added");
        }
        if (head->root != range.Root()) {
          return fail(
              "the checkpoint's tree head does not match the lines before "
              "it: they were rewritten");
        }
      }
      // Node lookups try the snapshot first, then the range grown since; the proof is built from
      // them and checked against both roots.
      if (is_signed && from_old) {
        merkle::NodeSource source = [&](uint64_t b, uint64_t e) {
          std::optional<merkle::Hash> h = at_old->Find(b, e);
          return h ? h : from_old->Find(b, e);
        };
        StatusOr<std::vector<merkle::Hash>> proof =
            merkle::ConsistencyProof(old->size, index, source);
        if (!proof.ok() || !merkle::VerifyConsistency(old->size, index, *proof,
                                                      old->root, head->root)) {
          return fail(
              "the checkpoint is not consistent with the checkpoint given: "
              "the log was rewritten");
        }
        r.old_checked = true;
      }
      // Every line, checkpoint lines included, becomes a leaf only after its checks pass.
      merkle::Hash leaf = merkle::LeafHash(line);
      range.Append(leaf);
      if (from_old) from_old->Append(leaf);
      if (is_signed) {
        ++r.checkpoints;
        r.last_size = index;
        r.after_last = 0;
      } else {
        ++r.after_last;
      }
      return true;
    };
    Status read = ForEachAuditLine(path, check);
    if (!read.ok()) {
      r.ok = false;
      r.message = path + ": cannot be read";
    }
    // Stops at the first file that failed or could not be read.
    if (!r.ok) return r;
  }
  // The loop never reaches index old->size when the log has exactly that many lines. Example:
  // old->size 10 with 10 lines, where the indices run 0 to 9; the snapshot is then taken here.
  if (old && !at_old) {
    std::string where = files.empty() ? "" : files.back() + ": ";
    if (range.end() < old->size) {
      r.ok = false;
      r.message = where + "the log has " + std::to_string(range.end()) +
                  " lines, fewer than the " + std::to_string(old->size) +
                  " of the checkpoint given: lines were removed from its end";
    } else if (!old_matches()) {
      r.ok = false;
      r.message = where +
                  "the log's lines do not match the checkpoint given: "
                  "they were rewritten";
    }
  }
  return r;
}

StatusOr<Checkpoint> ReadKeptCheckpoint(const std::string& path,
                                        const NoteVerifier& key) {
  // At most 1 << 20 bytes are read.
  StatusOr<Bytes> bytes = ReadFileBounded(path, 1 << 20);
  if (!bytes.ok()) return bytes.status();
  std::string text = ToString(*bytes);
  std::string note = text;
  // Only the last prefixed line counts. Its trailing CR and spaces are trimmed, and its last
  // space-separated field is the base64 note; without a prefix, the whole file is the note.
  if (size_t at = text.rfind(kLogLine); at != std::string::npos) {
    std::string_view line = std::string_view(text).substr(at);
    line = line.substr(0, line.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
      line.remove_suffix(1);
    }
    StatusOr<Bytes> decoded = Base64Decode(line.substr(line.rfind(' ') + 1));
    if (!decoded.ok()) return Error(path + ": malformed checkpoint line");
    note = ToString(*decoded);
  }
  StatusOr<std::string> body = OpenNote(note, key);
  if (!body.ok()) return Error(path + ": " + body.status().message());
  StatusOr<Checkpoint> c = ParseCheckpoint(*body);
  if (!c.ok()) return Error(path + ": " + c.status().message());
  return c;
}

// ORIGIN and SIZE are the note's first two lines. The whole note is base64-encoded so that a
// multi-line note fits on one line.
std::string CheckpointLogLine(const std::string& note) {
  std::string_view v = note;
  size_t first = v.find('\n');
  size_t second = v.find('\n', first + 1);
  return std::string(kLogLine) + std::string(v.substr(0, first)) + " " +
         std::string(v.substr(first + 1, second - first - 1)) + " " +
         Base64Encode(AsBytes(note));
}

}  // namespace tolvex::server

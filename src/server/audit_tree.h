#ifndef TOLVEX_SERVER_AUDIT_TREE_H_
#define TOLVEX_SERVER_AUDIT_TREE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "server/merkle.h"
#include "server/signed_note.h"

// The Merkle tree over the audit log's lines and its checkpoint lines. Each
// line carries "seq", its index in the tree. A checkpoint line
// ("event":"checkpoint") states the tree of the lines before it: its size,
// head and the hashes of its compact range (so that a reader, or the writer
// after a restart, can go on from it without the lines before), and, with
// an audit key, the signed checkpoint note. It is itself the next leaf.
namespace tolvex::server {

// How the log signs its checkpoints. Without a signer there are none: the
// lines are numbered and held by their hash chain alone.
struct AuditCheckpoints {
  std::shared_ptr<const NoteSigner> signer;
  std::string origin;  // the checkpoint's first line; the key's name if empty
  uint64_t every_lines = 1000;
  std::chrono::seconds every{300};
  // The second place each signed checkpoint goes, called by the writer
  // thread after the line is on disk.
  std::function<void(const std::string& note)> publish;
};

// A checkpoint line, parsed.
struct HeadLine {
  uint64_t tree_size = 0;
  merkle::Hash root{};
  std::vector<merkle::Hash> range;
  std::string note;  // empty for an unsigned head
};

// The checkpoint line that line is, nothing for another kind of line.
// Fails with "malformed checkpoint line".
StatusOr<std::optional<HeadLine>> ParseHeadLine(std::string_view line);

// The tree as the log's writer keeps it. One thread at a time.
class AuditTree {
 public:
  explicit AuditTree(AuditCheckpoints options) : options_(std::move(options)) {}

  // Goes on from the log's files (oldest first, the file written last).
  // With a key: from the newest checkpoint line or the first line of the
  // log, reading the lines after it; false when neither is there (a log
  // written before lines were counted, its first files gone): the tree then
  // starts anew, and the caller writes a head line first. Without a key
  // only the lines' numbers go on, from the newest numbered line. Fails
  // with the read error.
  StatusOr<bool> Recover(const std::vector<std::string>& files);

  // The line of fields with "seq" and "prev" added, entered as a leaf.
  // A head line (its fields from HeadFields) starts the count of pending
  // lines anew.
  std::string Line(std::string_view fields, std::string_view prev,
                   bool head = false);
  // The fields of a checkpoint line of the tree so far; with a key, signed,
  // and the note in *note. Fails with the signing error.
  StatusOr<std::string> HeadFields(std::string* note);

  uint64_t size() const { return range_.end(); }
  // The length of the line of fields (Line) with the next number.
  size_t LineSize(std::string_view fields) const;
  bool signing() const { return options_.signer != nullptr; }
  // Whether lines came since the last checkpoint line and a key signs one.
  bool Pending() const { return options_.signer != nullptr && since_head_ > 0; }
  // Whether a signed checkpoint is due by count, or by time at now.
  bool Due(std::chrono::steady_clock::time_point now) const;
  // When a checkpoint falls due by time, if lines are pending.
  std::chrono::steady_clock::time_point deadline() const {
    return last_head_ + options_.every;
  }
  void Publish(const std::string& note) const {
    if (options_.publish) options_.publish(note);
  }

 private:
  StatusOr<bool> CountLines(const std::vector<std::string>& files);

  AuditCheckpoints options_;
  merkle::CompactRange range_;
  uint64_t since_head_ = 0;
  std::chrono::steady_clock::time_point last_head_ =
      std::chrono::steady_clock::now();
};

}  // namespace tolvex::server

#endif  // TOLVEX_SERVER_AUDIT_TREE_H_

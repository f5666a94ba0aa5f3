#ifndef TOLVEX_SERVER_AUDIT_VERIFY_H_
#define TOLVEX_SERVER_AUDIT_VERIFY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/signed_note.h"

// The check of an audit log's tree and signed checkpoints against the
// node's audit key, beside the hash chain that VerifyAuditFiles checks.
namespace tolvex::server {

struct TreeCheck {
  bool ok = true;
  std::string message;  // on failure: "FILE:LINE: what is wrong"
  uint64_t lines = 0;
  uint64_t first_seq = 0;    // the tree's size where the files begin
  std::string start;         // "the log's first line" or "a checkpoint at F:1"
  uint64_t checkpoints = 0;  // signed checkpoints verified
  uint64_t last_size = 0;    // the tree size of the last of them
  uint64_t after_last = 0;   // lines after it (after the start if none)
  bool old_checked = false;  // the checkpoint given was proved consistent
};

// Checks files (oldest first, their hash chain already checked) against
// key: the first line begins the log or is a signed checkpoint; every
// line's "seq" is its index; every checkpoint line states the tree of the
// lines before it and its note is signed by key; and old, when given, is
// the start of the tree of the lines (by the consistency proof, computed
// from the lines, to each later checkpoint). Memory: O(log n).
TreeCheck VerifyAuditTree(const std::vector<std::string>& files,
                          const NoteVerifier& key,
                          const std::optional<Checkpoint>& old);

// A checkpoint an operator kept: the note's text, or a log line that
// carries it as "audit checkpoint ORIGIN SIZE BASE64" (the last such line),
// signed by key. Fails with "FILE: reason".
StatusOr<Checkpoint> ReadKeptCheckpoint(const std::string& path,
                                        const NoteVerifier& key);

// The one-line form of a signed checkpoint for a system log:
// "audit checkpoint ORIGIN SIZE BASE64(note)".
std::string CheckpointLogLine(const std::string& note);

}  // namespace tolvex::server

#endif  // TOLVEX_SERVER_AUDIT_VERIFY_H_

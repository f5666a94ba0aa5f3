#ifndef TOLVEX_SERVER_AUDIT_LOG_H_
#define TOLVEX_SERVER_AUDIT_LOG_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/status.h"
#include "server/audit_tree.h"

// The audit log: one JSON line per request, appended and synced to disk
// before the request is answered. Each line ends with "seq", its number in
// the log's Merkle tree (audit_tree.h), and "prev", the SHA-256 of the line
// before it (without its line break), so that an edited or removed line
// breaks the chain; the chain goes on across rotated files. Checkpoint
// lines between them commit to all lines before.
namespace tolvex::server {

// The "prev" of the first line ever written: 64 zeros.
inline constexpr std::string_view kChainStart =
    "0000000000000000000000000000000000000000000000000000000000000000";

// Appends a JSON string (quoted, escaped; bytes that are no valid UTF-8 as
// \ufffd) of at most max_bytes of value to out.
void AppendAuditString(std::string* out, std::string_view value,
                       size_t max_bytes = 256);

class AuditLog {
 public:
  // Opens (creating, mode 0640) path for appending and finds the hash of its
  // last line to continue the chain. When a line would take the file beyond
  // max_bytes it is first renamed to PATH.YYYYMMDDTHHMMSSZ (".N" added when
  // taken), and the new file begins with a checkpoint line. Checkpoints are
  // signed and sent as checkpoints says (and at the end, when lines came
  // since the last). Starts the writer thread. Fails with "audit PATH:
  // reason".
  static StatusOr<std::unique_ptr<AuditLog>> Open(
      const std::string& path, uint64_t max_bytes,
      AuditCheckpoints checkpoints = {});
  ~AuditLog();

  // Adds a record: fields is a JSON object's members without the braces
  // (as "\"a\":1,\"b\":\"x\""); the line gets "prev" at its end. Returns once
  // the line is written and synced (lines arriving meanwhile are synced
  // together), or with the write error. Any thread.
  Status Append(std::string fields);

  const std::string& path() const { return path_; }

 private:
  AuditLog(std::string path, uint64_t max_bytes, Fd fd, uint64_t size,
           std::string prev, std::unique_ptr<AuditTree> tree);
  void WriterLoop();
  Status Rotate();
  // Adds a checkpoint line of the lines so far to buf, its note to notes.
  Status AppendHead(std::string* buf, std::vector<std::string>* notes);

  const std::string path_;
  const uint64_t max_bytes_;
  Fd fd_;
  uint64_t size_;
  std::string prev_;                 // hex SHA-256 of the last line
  std::unique_ptr<AuditTree> tree_;  // the writer thread's

  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<std::string> pending_;
  uint64_t queued_ = 0;  // records handed in so far
  uint64_t synced_ = 0;  // records on disk so far
  Status failure_;       // the first write failure; later appends fail too
  bool stop_ = false;
  std::thread writer_;
};

// The outcome of checking audit files, oldest first.
struct AuditCheck {
  bool ok = true;
  uint64_t lines = 0;
  std::string message;  // on failure: "FILE:LINE: what is wrong"
};

// Checks that every line of the files, read in the given order, is a JSON
// object whose "prev" is the SHA-256 of the line before it. The first line
// of the first file may continue an earlier file. Reports the first broken
// or missing link.
AuditCheck VerifyAuditFiles(const std::vector<std::string>& paths);

}  // namespace tolvex::server

#endif  // TOLVEX_SERVER_AUDIT_LOG_H_

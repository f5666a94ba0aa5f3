#ifndef TOLVEX_SERVER_AUDIT_FILES_H_
#define TOLVEX_SERVER_AUDIT_FILES_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

// Which files make up one audit log: the file the server writes, PATH, and
// the files rotated away from it, PATH.YYYYMMDDTHHMMSSZ[.N].
namespace tolvex::server {

// The rotated files of the log at path, oldest first, then path itself when
// it exists. Fails with "audit DIR: reason" when the directory cannot be
// read.
StatusOr<std::vector<std::string>> AuditLogFiles(const std::string& path);

// The files of the one audit log in dir, oldest first: the log is the file
// whose rotated files lie there, or else the one file named *.jsonl. Fails
// with "audit DIR: reason", "DIR: no audit log in it" or "DIR: holds
// several audit logs (A, B): name one".
StatusOr<std::vector<std::string>> AuditLogFilesInDirectory(
    const std::string& dir);

// Calls line(text, complete) for each line of the file at path, without its
// line break, in order, until it returns false; complete is false for a last
// line that has none. One line's memory whatever the file's size. Fails with
// the open or read error.
Status ForEachAuditLine(
    const std::string& path,
    const std::function<bool(std::string_view, bool)>& line);

}  // namespace tolvex::server

#endif  // TOLVEX_SERVER_AUDIT_FILES_H_

#ifndef TOLVEX_BASE_REPLACE_FILE_H_
#define TOLVEX_BASE_REPLACE_FILE_H_

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/status.h"

namespace tolvex {

// How WriteFileReplacing and WriteEntryReplacing write. The defaults are
// those of a signature file.
struct ReplaceOptions {
  // The mode of a new file; nullopt: 0666 less the file-creation mask.
  std::optional<mode_t> new_mode;
  // Whether a replaced file keeps its mode; if not, it gets new_mode.
  bool keep_mode = true;
  // Whether a file that cannot be replaced by a new one (its directory not
  // writable or append-only, the rename refused) is written in place;
  // otherwise that fails and the file stays as it is.
  bool in_place = true;
  // Holds SIGINT, SIGTERM and SIGHUP back for the whole write, so that such
  // a signal ends the process only once the file is written or the write
  // has failed.
  bool hold_signals = false;
  // Test seams: called when the new file is complete, just before it gets
  // its name; and the new file named from the start, as where O_TMPFILE is
  // refused.
  std::function<void()> before_rename;
  bool named_temporary = false;
};

// Writes data as the whole content of the file that path reaches. Links are
// followed one at a time, each looked at first; one in a sticky,
// world-writable directory that neither its directory's owner nor the
// running user owns is refused, whatever fs.protected_symlinks says. The file
// reached is replaced atomically: a new file in its directory (unnamed until
// complete where the file system allows, else ".NAME.XXXXXX"), synced, given
// the old file's mode (and, when allowed, owner) or the new file's mode,
// then renamed over it. Where the directory forbids that (not writable,
// append-only) the file is written in place, when options allow it, once
// the space the new content needs is reserved; where that cannot be made
// sure (a copy-on-write file system, no way to reserve) a file with content
// is refused and left as it is. A path that is not a regular file, and data
// beyond the file-size limit, are refused before anything is written. A
// SIGINT, SIGTERM or SIGHUP meanwhile removes a named temporary file before
// the process ends, and waits for an in-place write to finish. On failure
// the temporary file is removed and a replaced file stays as it was. Errors
// read "open PATH: reason", "open PATH: not a regular file", "open PATH:
// refusing to follow a symbolic link owned by another user in a sticky
// world-writable directory", "write PATH: cannot be written in place
// safely: reason", "OP PATH: reason" (OP write, truncate, chmod, sync,
// close, or rename where in-place writing is not allowed) or "rename TEMP
// PATH: reason". Not for concurrent use by several threads.
Status WriteFileReplacing(const std::string& path, ByteView data,
                          const ReplaceOptions& options = {});

// The same for the entry name of the directory open on dir_fd, which the
// caller has reached by its own rules (path names it in messages): a link
// there is refused as not a regular file. The caller keeps dir_fd.
Status WriteEntryReplacing(int dir_fd, const std::string& name,
                           const std::string& path, ByteView data,
                           const ReplaceOptions& options = {});

}  // namespace tolvex

#endif  // TOLVEX_BASE_REPLACE_FILE_H_

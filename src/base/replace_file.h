#ifndef TOLVEX_BASE_REPLACE_FILE_H_
#define TOLVEX_BASE_REPLACE_FILE_H_

#include <sys/types.h>

#include <functional>
#include <string>

#include "base/bytes.h"
#include "base/status.h"

namespace tolvex {

// Seams for tests of WriteFileReplacing.
struct WriteHooks {
  // Called when the new file is complete, just before it gets its name.
  std::function<void()> before_rename;
  // Names the new file from the start, as where O_TMPFILE is refused.
  bool named_temporary = false;
};

// Writes data as the whole content of the file that path reaches. Links are
// followed one at a time, each looked at first; one in a sticky,
// world-writable directory that neither its directory's owner nor the
// running user owns is refused, whatever fs.protected_symlinks says. The file
// reached is replaced atomically: a new file in its directory (unnamed until
// complete where the file system allows, else ".NAME.XXXXXX"), synced, given
// the old file's mode (and, when allowed, owner) or 0666 less the
// file-creation mask, then renamed over it. Where the directory forbids that
// (not writable, append-only) the file is written in place once the space
// the new content needs is reserved; where that cannot be made sure (a
// copy-on-write file system, no way to reserve) a file with content is
// refused and left as it is. A path that is not a regular file, and data
// beyond the file-size limit, are refused before anything is written. A
// SIGINT, SIGTERM or SIGHUP meanwhile removes a named temporary file before
// the process ends, and waits for an in-place write to finish. On failure
// the temporary file is removed and a replaced file stays as it was. Errors
// read "open PATH: reason", "open PATH: not a regular file", "open PATH:
// refusing to follow a symbolic link owned by another user in a sticky
// world-writable directory", "write PATH: cannot be written in place
// safely: reason", "OP PATH: reason" (OP write, truncate, chmod, sync,
// close) or "rename TEMP PATH: reason". Not for concurrent use by several
// threads.
Status WriteFileReplacing(const std::string& path, ByteView data,
                          const WriteHooks& hooks = {});

// The process's file-creation mask.
mode_t CurrentUmask();

}  // namespace tolvex

#endif  // TOLVEX_BASE_REPLACE_FILE_H_

#ifndef TOLVEX_CMD_SIGNATURE_FILE_H_
#define TOLVEX_CMD_SIGNATURE_FILE_H_

#include <sys/types.h>

#include <string>

#include "base/bytes.h"
#include "base/status.h"

namespace tolvex::cmd {

// Replaces the file at path (after symbolic links) with data as a whole:
// writes a temporary file ".NAME.XXXXXX" in the same directory, syncs it,
// gives it the existing file's mode (for a new file 0666 less the process's
// file-creation mask) and renames it over the file. An existing file that
// cannot be opened for writing is refused. On failure the temporary file is
// removed and an existing file stays as it was; the error reads
// "OP PATH: reason" (OP open, write, chmod, sync, close) or
// "rename TEMP PATH: reason".
Status WriteFileReplacing(const std::string& path, ByteView data);

// The process's file-creation mask.
mode_t CurrentUmask();

}  // namespace tolvex::cmd

#endif  // TOLVEX_CMD_SIGNATURE_FILE_H_

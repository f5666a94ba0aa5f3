#ifndef TOLVEX_CMD_SIGNATURE_FILE_H_
#define TOLVEX_CMD_SIGNATURE_FILE_H_

#include <sys/types.h>

#include <string>

#include "base/bytes.h"
#include "base/status.h"

namespace tolvex::cmd {

// Replaces the file at path with data as a whole: writes a temporary file
// ".NAME.XXXXXX" in the same directory, syncs it, gives it mode 0666 less
// the process's file-creation mask and renames it over path. On failure the
// temporary file is removed and an existing file at path stays as it was;
// the error reads "OP PATH: reason" (OP open, write, chmod, sync, close)
// or "rename TEMP PATH: reason".
Status WriteFileReplacing(const std::string& path, ByteView data);

// The process's file-creation mask.
mode_t CurrentUmask();

}  // namespace tolvex::cmd

#endif  // TOLVEX_CMD_SIGNATURE_FILE_H_

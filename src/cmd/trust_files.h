#ifndef TOLVEX_CMD_TRUST_FILES_H_
#define TOLVEX_CMD_TRUST_FILES_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace tolvex::cmd {

struct FileOwner {
  uid_t uid;
  gid_t gid;
};

// Writes data as the whole file at path: a temporary file ".NAME.XXXXXX" in
// the same directory is written, given mode (and owner, when given), synced
// and renamed over path; then the directory is synced. On failure the
// temporary file is removed and path is unchanged; the error reads
// "OP PATH: reason".
Status WriteFileAtomically(const std::string& path, std::string_view data,
                           mode_t mode,
                           std::optional<FileOwner> owner = std::nullopt);

// Removes path and syncs its directory. Fails with "remove PATH: reason".
Status RemoveFileSynced(const std::string& path);

}  // namespace tolvex::cmd

#endif  // TOLVEX_CMD_TRUST_FILES_H_

#ifndef TOLVEX_TRUST_FILES_H_
#define TOLVEX_TRUST_FILES_H_

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "trust/root.h"

namespace tolvex::trust {

struct FileOwner {
  uid_t uid;
  gid_t gid;
};

// Seams for tests of WriteFileAtomically.
struct TrustWriteHooks {
  // Called when the temporary file is complete, just before the rename.
  std::function<void()> before_rename;
};

// Writes data as the whole file at place: a temporary file ".NAME.XXXXXX"
// in the same directory is written, given mode (and owner, when given and
// allowed), synced and renamed over the entry; then the directory is
// synced. SIGINT, SIGTERM and SIGHUP are held back meanwhile, so that such
// a signal ends the process only once the temporary file is renamed or
// removed. On failure the temporary file is removed and the entry is
// unchanged; the error reads "OP PATH: reason" or "rename TEMP PATH:
// reason". Not for concurrent use by several threads.
Status WriteFileAtomically(const Place& place, std::string_view data,
                           mode_t mode,
                           std::optional<FileOwner> owner = std::nullopt,
                           const TrustWriteHooks& hooks = {});

// Removes the entry at place and syncs its directory. Fails with
// "remove PATH: reason".
Status RemoveFileSynced(const Place& place);

}  // namespace tolvex::trust

#endif  // TOLVEX_TRUST_FILES_H_

#ifndef TOLVEX_TRUST_LOCK_H_
#define TOLVEX_TRUST_LOCK_H_

#include <chrono>
#include <string>

#include "base/status.h"
#include "trust/paths.h"
#include "trust/root.h"

namespace tolvex::trust {

// How long a trust command waits for another one to finish.
inline constexpr std::chrono::seconds kTrustLockWait{60};

// Takes the trust command's exclusive lock: flock(2) on the file at path
// (created with mode 0600 when missing, never followed when a link, never
// removed), waiting up to wait while another process holds it. The lock
// lasts as long as the descriptor given back. Fails with "open PATH:
// reason", "PATH: not a regular file", or "PATH is locked by another
// process; gave up after N seconds".
StatusOr<Fd> TakeTrustLock(const RootDir& root, const std::string& path,
                           std::chrono::milliseconds wait = kTrustLockWait);

// TakeTrustLock of paths.lock_in inside root, its directory made (mode
// 0755) when missing. Fails with "cannot create DIR: reason" or the errors
// of TakeTrustLock.
StatusOr<Fd> LockTrustCommand(const TrustPaths& paths, const RootDir& root);

}  // namespace tolvex::trust

#endif  // TOLVEX_TRUST_LOCK_H_

/*
 * Makes the trust commands take turns, using an exclusive flock on a lock file inside root.
 * LockTrustCommand creates the lock file's directory and calls TakeTrustLock. TakeTrustLock opens
 * or creates the file, checks that it is regular, and retries a non-blocking flock with growing
 * pauses until the deadline. The returned Fd holds the lock while it stays open.
 */
#include "trust/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/file.h"

namespace tolvex::trust {

StatusOr<Fd> TakeTrustLock(const RootDir& root, const std::string& path,
                           std::chrono::milliseconds wait) {
  const std::string shown = root.Shown(path);
  // 0600: whoever may open the file may also hold the lock, and keep the
  // administrator's commands waiting.
  Fd fd(root.OpenAt(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY, 0600));
  // With O_NOFOLLOW, a symlink at path makes the open fail rather than lock its target.
  if (!fd.valid()) return PathError("open", shown, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return PathError("stat", shown, errno);
  if (!S_ISREG(st.st_mode)) return Error(shown + ": not a regular file");

  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Pauses double, 1, 2, 4 ms and so on, up to 50 ms, and each is cut to the time left before the
  // deadline.
  std::chrono::milliseconds pause(1);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return PathError("lock", shown, errno);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(wait).count();
      return Error(shown + " is locked by another process; gave up after " +
                   std::to_string(seconds) + " seconds");
    }
    // Polled rather than blocking, so that the wait has an end; holders
    // keep the lock for milliseconds.
    std::this_thread::sleep_for(
        std::min<std::chrono::nanoseconds>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return fd;
}

StatusOr<Fd> LockTrustCommand(const TrustPaths& paths, const RootDir& root) {
  const std::string dir = paths.lock_in.substr(0, paths.lock_in.rfind('/'));
  // The lock file's directory is created first, with 0755, so the lock can be taken in a fresh
  // root.
  if (int e = root.MakeDirs(dir, 0755); e != 0) {
    return Error("cannot create " + root.Shown(dir) + ": " + SystemReason(e));
  }
  return TakeTrustLock(root, paths.lock_in);
}

}  // namespace tolvex::trust

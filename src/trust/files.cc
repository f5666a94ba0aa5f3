/*
 * Writes and removes single files through a Place, which holds a directory descriptor, the entry's
 * name and the path used in messages. WriteFileAtomically creates an exclusive temporary file next
 * to the entry, then fills, chmods, optionally chowns and syncs it. It then renames the file over
 * the entry and syncs the directory. Throughout, SignalsHeld blocks termination signals, so none
 * can end the process while the temporary file exists. RemoveFileSynced unlinks the entry and then
 * syncs the directory.
 */
#include "trust/files.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"

namespace tolvex::trust {
namespace {

// Holds SIGINT, SIGTERM and SIGHUP back on this thread while it lives; one
// that arrives meanwhile takes effect when the mask is restored.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    // old_ keeps the previous mask, so the destructor restores it exactly, including signals that
    // were already blocked.
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t old_;
};

// Used only for messages: "a/b" gives "a", "/x" gives "/", and "x" gives ".".
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Six letters and digits for a temporary name.
std::string RandomSuffix() {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6] = {};
  // GRND_NONBLOCK makes the call fail instead of waiting; any short or failed read falls back to
  // the generator below.
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) !=
      static_cast<ssize_t>(sizeof bytes)) {
    // Names only need to differ; O_EXCL keeps them apart anyway.
    static unsigned counter = 0;
    unsigned long seed =
        static_cast<unsigned long>(::getpid()) * 7919u + ++counter * 104729u;
    for (unsigned char& b : bytes) {
      b = static_cast<unsigned char>(seed);
      seed = seed * 6364136223846793005ul + 1442695040888963407ul;
      b ^= static_cast<unsigned char>(seed >> 56);
    }
  }
  std::string out;
  // b % 62 lands inside the 62 letters and digits, never on the terminating NUL.
  for (unsigned char b : bytes) out.push_back(kAlphabet[b % 62]);
  return out;
}

Status WriteAll(int fd, std::string_view data, const std::string& name) {
  size_t done = 0;
  while (done < data.size()) {
    // write may take fewer bytes than asked, so it is repeated from done; EINTR retries.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("write", name, errno);
    done += static_cast<size_t>(n);
  }
  return OkStatus();
}

}  // namespace

Status WriteFileAtomically(const Place& place, std::string_view data,
                           mode_t mode, std::optional<FileOwner> owner,
                           const TrustWriteHooks& hooks) {
  const std::string dir = DirOf(place.shown);
  SignalsHeld held;
  std::string temp;
  int fd = -1;
  // At most 100 names are tried. Only EEXIST, a name already taken, leads to another try; any
  // other error leaves fd at -1.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = "." + place.name + "." + RandomSuffix();
    fd = ::openat(place.dir.get(), temp.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  // Avoids "//" when the directory is "/": "/" and ".x.ABC123" give "/.x.ABC123".
  const std::string shown_temp = (dir == "/" ? "" : dir) + "/" + temp;
  if (fd < 0) return PathError("create", shown_temp, errno);
  Status s = WriteAll(fd, data, shown_temp);
  if (s.ok() && ::fchmod(fd, mode) != 0) {
    s = PathError("chmod", shown_temp, errno);
  }
  if (s.ok() && owner && ::fchown(fd, owner->uid, owner->gid) != 0 &&
      errno != EPERM) {
    s = PathError("chown", shown_temp, errno);
  }
  if (s.ok() && ::fsync(fd) != 0) s = PathError("sync", shown_temp, errno);
  // close runs even after an earlier failure, so the descriptor is always released; its error
  // counts only if nothing failed before.
  if (::close(fd) != 0 && s.ok()) s = PathError("close", shown_temp, errno);
  if (s.ok() && hooks.before_rename) hooks.before_rename();
  if (s.ok() && ::renameat(place.dir.get(), temp.c_str(), place.dir.get(),
                           place.name.c_str()) != 0) {
    s = Error("rename " + shown_temp + " " + place.shown + ": " +
              SystemReason(errno));
  }
  // Every failure from the write up to the rename removes the temporary file and leaves the entry
  // untouched.
  if (!s.ok()) {
    ::unlinkat(place.dir.get(), temp.c_str(), 0);
    return s;
  }
  // Best effort: the rename is done; a directory that cannot be synced
  // (some file systems refuse) does not undo it.
  ::fsync(place.dir.get());
  return OkStatus();
}

Status RemoveFileSynced(const Place& place) {
  if (::unlinkat(place.dir.get(), place.name.c_str(), 0) != 0) {
    return PathError("remove", place.shown, errno);
  }
  ::fsync(place.dir.get());
  return OkStatus();
}

}  // namespace tolvex::trust

#ifndef TOLVEX_TRUST_ROOT_H_
#define TOLVEX_TRUST_ROOT_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/file.h"
#include "base/status.h"

namespace tolvex::trust {

// An entry of a directory, by the open directory and the entry's name there.
// shown is its path for messages.
struct Place {
  Fd dir;
  std::string name;
  std::string shown;
};

// Writes data as the whole file at place, as the trust command writes every
// file: replaced atomically by a new file (WriteEntryReplacing of
// base/replace_file.h), never written in place, with SIGINT, SIGTERM and
// SIGHUP held back until it is written or has failed. A new file gets mode
// 0644; a replaced one keeps its mode and owner, or with keep_mode false
// gets 0644 too. Fails with the writer's errors; the file is then as it was.
Status WriteAtPlace(const Place& place, std::string_view data,
                    bool keep_mode = true);

// Removes the entry at place and syncs its directory. Fails with
// "remove PATH: reason".
Status RemoveFileSynced(const Place& place);

// The directory that the trust command takes its paths in. Given a root,
// every path is resolved as a process chrooted there resolves it: "/" and
// ".." stop at the root, absolute links start from it, and /proc's magic
// links are refused, so that nothing outside the root is read or written.
// The kernel does that (openat2 with RESOLVE_IN_ROOT); where it refuses
// openat2 (old kernel, seccomp filter), the same walk is done here, one
// component at a time without letting the kernel follow any link. Without a
// root, paths are opened as they are. Paths given are absolute, as seen
// from inside the root. Move-only; one thread at a time.
class RootDir {
 public:
  // root "": the system itself. Fails with "open ROOT: reason" when root is
  // no directory that can be opened.
  static StatusOr<RootDir> Open(const std::string& root);
  // The same, resolving by the walk even where openat2 works.
  static StatusOr<RootDir> OpenWalkingForTesting(const std::string& root);

  // Opens path with the flags of open(2) (O_CLOEXEC is added) and mode for
  // O_CREAT: a descriptor, or -1 with errno set.
  int OpenAt(const std::string& path, int flags, mode_t mode = 0) const;

  // The path on this machine, for messages: the root followed by path.
  std::string Shown(const std::string& path) const;

  // The place of the file that path leads to after following the links
  // that name it (as realpath(3) does for the last component): its
  // directory, opened for reading, and its name there, which may not exist.
  // Fails with "open DIR: reason", or "resolve PATH: reason" for a loop of
  // links or a path that ends in a directory.
  StatusOr<Place> Locate(const std::string& path) const;

  // Creates the directory path and its missing parents, each with mode
  // (whatever the file-creation mask). Gives 0 or the errno of the step
  // that failed.
  int MakeDirs(const std::string& path, mode_t mode) const;

  // Whether paths are resolved by the walk rather than by the kernel.
  bool walking() const { return walking_; }

 private:
  static StatusOr<RootDir> OpenWith(const std::string& root, bool walk);

  std::string root_;  // "" for the system
  Fd fd_;
  bool walking_ = false;
};

}  // namespace tolvex::trust

#endif  // TOLVEX_TRUST_ROOT_H_

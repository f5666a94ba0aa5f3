/*
 * Maps what ca-certificates has enabled back to files of the trusted directory. Load reads and
 * indexes the configuration, then scans the enabled roots' directory for symbolic links and
 * records each one under the device and inode of its target inside root. LinkTo can then find the
 * link to a file whatever path reaches it. StateOf consults only the index, while LinkTo opens the
 * file through the root that Load stored, which must still exist. UpdateCommand and
 * CreatedConfLine only build text from the paths.
 */
#include "trust/tls.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace tolvex::trust {
namespace {

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() &&
         s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The file that path leads to inside root, by device and inode.
std::optional<std::pair<dev_t, ino_t>> Identity(const RootDir& root,
                                                const std::string& path) {
  // O_PATH opens the file only to learn its identity, so a file that cannot be read still
  // resolves; a missing one yields nullopt.
  Fd fd(root.OpenAt(path, O_PATH));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

}  // namespace

StatusOr<TlsView> TlsView::Load(const TrustPaths& paths, const RootDir& root) {
  TlsView view;
  view.paths_ = paths;
  view.root_ = &root;
  StatusOr<std::optional<std::string>> conf = ReadConf(root, paths.conf_in);
  if (!conf.ok()) return conf.status();
  view.conf_ = std::move(*conf);
  if (view.conf_) view.index_.emplace(*view.conf_);

  Fd fd(root.OpenAt(paths.etc_certs_in, O_RDONLY | O_DIRECTORY));
  DIR* stream = fd.valid() ? ::fdopendir(fd.get()) : nullptr;
  // A missing or unopenable directory is no error: the view is returned with no links, so LinkTo
  // then always gives "".
  if (stream == nullptr) return view;
  (void)fd.release();  // the stream owns it now
  while (const dirent* d = ::readdir(stream)) {
    // DT_UNKNOWN entries are tried too, because some file systems report no type; readlinkat then
    // fails for anything that is not a link.
    if (d->d_type != DT_LNK && d->d_type != DT_UNKNOWN) continue;
    char buf[PATH_MAX];
    ssize_t n = ::readlinkat(::dirfd(stream), d->d_name, buf, sizeof buf);
    // A target that fills the whole buffer may have been cut short, so it is skipped.
    if (n <= 0 || static_cast<size_t>(n) == sizeof buf) continue;
    std::string target(buf, static_cast<size_t>(n));
    if (target[0] == '/') {
      // update-ca-certificates run from outside names the root's files by
      // their paths on this machine.
      if (!paths.root.empty() &&
          target.compare(0, paths.root.size() + 1, paths.root + "/") == 0) {
        target.erase(0, paths.root.size());
      }
    } else {
      target = paths.etc_certs_in + "/" + target;
    }
    std::optional<std::pair<dev_t, ino_t>> id = Identity(root, target);
    if (!id) continue;
    const std::string link = paths.etc_certs + "/" + d->d_name;
    // The first link found for a file is kept, except that a .pem link replaces a non-.pem one, so
    // the named link wins whatever order readdir gives.
    auto [pos, inserted] = view.links_.emplace(*id, link);
    // Prefer the named link over the hash links that point at it.
    if (!inserted && !EndsWith(pos->second, ".pem") && EndsWith(link, ".pem")) {
      pos->second = link;
    }
  }
  ::closedir(stream);
  return view;
}

ConfState TlsView::StateOf(const std::string& file_name) const {
  if (!index_ || !paths_.conf_prefix) return ConfState::kAbsent;
  return index_->StateOf(ConfEntry(paths_, file_name));
}

std::string TlsView::LinkTo(const std::string& file_name) const {
  // With no enabled link no file can match, so the filesystem lookup is skipped.
  if (links_.empty()) return "";
  std::optional<std::pair<dev_t, ino_t>> id =
      Identity(*root_, paths_.dir_in + file_name);
  if (!id) return "";
  auto it = links_.find(*id);
  return it == links_.end() ? "" : it->second;
}

std::string UpdateCommand(const TrustPaths& paths) {
  std::string cmd = "update-ca-certificates --fresh";
  if (paths.root.empty()) return cmd;
  const std::string& r = paths.root;
  std::string certs = paths.certs_base;
  // Drops one trailing slash but leaves "/" as it is.
  if (certs.size() > 1 && certs.back() == '/') certs.pop_back();
  return cmd + " --certsconf " + paths.conf + " --certsdir " + certs +
         " --localcertsdir " + r +
         "/usr/local/share/ca-certificates --etccertsdir " + paths.etc_certs +
         " --hooksdir " + r + "/etc/ca-certificates/update.d";
}

std::string CreatedConfLine(const TrustPaths& paths) {
  return "created " + paths.conf +
         " (ca-certificates keeps its lines when it is installed)";
}

}  // namespace tolvex::trust

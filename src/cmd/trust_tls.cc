/*
 * Builds a view of what ca-certificates makes of the trusted files. Load reads the configuration
 * and indexes every symlink in the enabled-roots directory by the path its target resolves to.
 * LinkTo then resolves a trusted file's path the same way and looks it up, while StateOf asks the
 * configuration about the file's entry. UpdateCommand composes the rebuild command, pointing each
 * directory inside root.
 */
#include "cmd/trust_tls.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace tolvex::cmd {
namespace {

namespace fs = std::filesystem;

// weakly_canonical resolves symlinks and dot segments for the part of the path that exists. On
// error the path is kept as given, so both sides of a lookup are still built in the same way.
std::string Resolved(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(path, ec);
  return ec ? path : p.string();
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() &&
         s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

StatusOr<TlsView> TlsView::Load(const TrustPaths& paths) {
  TlsView view;
  view.paths_ = paths;
  StatusOr<std::optional<std::string>> conf = ReadConf(paths.conf);
  if (!conf.ok()) return conf.status();
  view.conf_ = std::move(*conf);

  // An error opening or advancing the directory, such as a missing etc_certs, just ends the loop.
  // Load still succeeds, with fewer or no links.
  std::error_code ec;
  for (fs::directory_iterator it(paths.etc_certs, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    // A link that cannot be checked or read is skipped alone, without stopping the scan.
    if (!it->is_symlink(link_ec)) continue;
    fs::path target = fs::read_symlink(it->path(), link_ec);
    if (link_ec) continue;
    std::string t = target.string();
    // ca-certificates links by absolute path, as seen from the root.
    if (target.is_absolute()) {
      // Absolute targets are seen from root, so root is prepended unless the target already lies
      // under it. For example, root "/mnt" and target "/usr/share/ca-certificates/x.crt" give
      // "/mnt/usr/share/ca-certificates/x.crt".
      if (!paths.root.empty() &&
          t.compare(0, paths.root.size() + 1, paths.root + "/") != 0) {
        t = paths.root + t;
      }
    } else {
      // Relative targets are taken against the directory holding the link.
      t = paths.etc_certs + "/" + t;
    }
    std::string key = Resolved(t);
    const std::string link = it->path().string();
    // The first link seen for a target is kept.
    auto [pos, inserted] = view.links_.emplace(key, link);
    // Prefer the named link over the hash links that point at it.
    if (!inserted && !EndsWith(pos->second, ".pem") && EndsWith(link, ".pem")) {
      pos->second = link;
    }
  }
  return view;
}

ConfState TlsView::StateOf(const std::string& file_name) const {
  // Also kAbsent when the trusted directory lies outside the tree, since no configuration entry
  // can name it then.
  if (!conf_ || !paths_.conf_prefix) return ConfState::kAbsent;
  return ConfStateOf(*conf_, ConfEntry(paths_, file_name));
}

std::string TlsView::LinkTo(const std::string& file_name) const {
  // The key is built exactly as Load builds its keys, so a link and the file it reaches compare
  // equal.
  auto it = links_.find(Resolved(paths_.dir + file_name));
  return it == links_.end() ? "" : it->second;
}

std::string UpdateCommand(const TrustPaths& paths) {
  std::string cmd = "update-ca-certificates --fresh";
  if (paths.root.empty()) return cmd;
  const std::string& r = paths.root;
  std::string certs = paths.certs_base;
  // Drops one trailing slash; the size check keeps a bare "/" intact. For example,
  // "/mnt/usr/share/ca-certificates/" becomes "/mnt/usr/share/ca-certificates".
  if (certs.size() > 1 && certs.back() == '/') certs.pop_back();
  return cmd + " --certsconf " + paths.conf + " --certsdir " + certs +
         " --localcertsdir " + r +
         "/usr/local/share/ca-certificates --etccertsdir " + paths.etc_certs +
         " --hooksdir " + r + "/etc/ca-certificates/update.d";
}

}  // namespace tolvex::cmd

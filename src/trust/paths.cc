/*
 * Builds the TrustPaths for a trusted directory inside a root: the directory is tidied to an
 * absolute path ending in "/", each path is kept both inside the root and joined to it, and
 * conf_prefix is set only below ca-certificates' tree.
 */
#include "trust/paths.h"

namespace tolvex::trust {
namespace {

std::string WithSlash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

// dir with repeated slashes made one and "." segments dropped; ".." is kept,
// so that such a directory is never taken for one under another.
std::string Tidy(const std::string& dir) {
  // Each kept segment gets a leading slash, so "usr//share/./x" becomes "/usr/share/x/" and ""
  // becomes "/".
  std::string out;
  size_t i = 0;
  while (i < dir.size()) {
    size_t end = dir.find('/', i);
    if (end == std::string::npos) end = dir.size();
    std::string part = dir.substr(i, end - i);
    if (!part.empty() && part != ".") out += "/" + part;
    i = end + 1;
  }
  return WithSlash(out);
}

}  // namespace

TrustPaths MakeTrustPaths(const std::string& root,
                          const std::string& trust_dir) {
  TrustPaths p;
  p.root = root;
  while (p.root.size() > 1 && p.root.back() == '/') p.root.pop_back();
  // A root of "/" is cleared so that joining never gives "//etc".
  if (p.root == "/") p.root.clear();
  const std::string dir = Tidy(trust_dir);
  p.dir_in = dir;
  p.conf_in = "/etc/ca-certificates.conf";
  p.etc_certs_in = "/etc/ssl/certs";
  p.lock_in = kTrustLockFile;
  p.dir = p.root + p.dir_in;
  p.conf = p.root + p.conf_in;
  p.etc_certs = p.root + p.etc_certs_in;
  p.certs_base = p.root + kCaCertificatesDir;
  p.lock = p.root + p.lock_in;
  const std::string base = kCaCertificatesDir;
  // dir ends in "/", so a trailing ".." still shows as "/../" here.
  if (dir.size() > base.size() && dir.compare(0, base.size(), base) == 0 &&
      dir.find("/../") == std::string::npos) {
    p.conf_prefix = dir.substr(base.size());
  }
  return p;
}

std::string ConfEntry(const TrustPaths& paths, const std::string& file_name) {
  return paths.conf_prefix.value_or("") + file_name;
}

}  // namespace tolvex::trust

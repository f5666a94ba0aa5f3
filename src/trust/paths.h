#ifndef TOLVEX_TRUST_PATHS_H_
#define TOLVEX_TRUST_PATHS_H_

#include <optional>
#include <string>

namespace tolvex::trust {

// ca-certificates' tree: the files it lists in its configuration are named
// relative to this directory.
inline constexpr char kCaCertificatesDir[] = "/usr/share/ca-certificates/";

// The lock file of the trust command, beside ca-certificates' configuration
// (which names it nowhere; ca-certificates never reads it).
inline constexpr char kTrustLockFile[] = "/etc/tolvex-iso-trust.lock";

// The places the trust command works on, each inside root: as paths on this
// machine (root followed by the path inside), for messages, and as paths
// inside root (ending in "_in"), for RootDir.
struct TrustPaths {
  std::string root;        // "" for the system itself
  std::string dir;         // the trusted directory, ending in "/"
  std::string conf;        // ca-certificates' configuration file
  std::string etc_certs;   // the directory of enabled TLS roots' links
  std::string certs_base;  // kCaCertificatesDir inside root
  std::string lock;        // kTrustLockFile inside root
  std::string dir_in;
  std::string conf_in;
  std::string etc_certs_in;
  std::string lock_in;
  // The trusted directory relative to kCaCertificatesDir ("tolvex/certs/"),
  // or nullopt when it lies outside: ca-certificates never reads it then.
  std::optional<std::string> conf_prefix;
};

// The paths for the compiled trusted directory trust_dir taken inside root
// (empty: the system). A trailing slash on root makes no difference.
TrustPaths MakeTrustPaths(const std::string& root,
                          const std::string& trust_dir);

// The entry of ca-certificates' configuration for NAME.crt: conf_prefix
// followed by the file name.
std::string ConfEntry(const TrustPaths& paths, const std::string& file_name);

}  // namespace tolvex::trust

#endif  // TOLVEX_TRUST_PATHS_H_

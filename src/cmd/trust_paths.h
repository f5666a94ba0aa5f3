#ifndef TOLVEX_CMD_TRUST_PATHS_H_
#define TOLVEX_CMD_TRUST_PATHS_H_

#include <optional>
#include <string>

namespace tolvex::cmd {

// ca-certificates' tree: the files it lists in its configuration are named
// relative to this directory.
inline constexpr char kCaCertificatesDir[] = "/usr/share/ca-certificates/";

// The places the trust command works on, each inside root.
struct TrustPaths {
  std::string root;        // "" for the system itself
  std::string dir;         // the trusted directory, ending in "/"
  std::string conf;        // ca-certificates' configuration file
  std::string etc_certs;   // the directory of enabled TLS roots' links
  std::string certs_base;  // kCaCertificatesDir inside root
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

}  // namespace tolvex::cmd

#endif  // TOLVEX_CMD_TRUST_PATHS_H_

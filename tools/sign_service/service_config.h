#ifndef TOLVEX_TOOLS_SIGN_SERVICE_SERVICE_CONFIG_H_
#define TOLVEX_TOOLS_SIGN_SERVICE_SERVICE_CONFIG_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

// The YAML configuration of the local signing service.
namespace tolvex::signservice {

// An application the service accepts requests from.
struct AppEntry {
  std::string appid;
  std::string secret;
};

// A signing key and its certificate chain (PEM files, the signer's
// certificate first), chosen by the request's certificate number.
struct SignerEntry {
  std::string cert_number;
  std::string key_file;
  std::string chain_file;
};

struct ServiceConfig {
  std::string listen = "127.0.0.1";  // a loopback address, as a literal
  int port = 0;                      // 0: any free port
  std::string prefix;                // "" or "/a/b", no trailing "/"
  int64_t timestamp_window = 300;    // seconds either side of the clock
  std::vector<AppEntry> apps;
  std::vector<SignerEntry> signers;
  std::string tls_cert_file;  // both empty: plain HTTP
  std::string tls_key_file;
};

// True for an IPv4 address in 127.0.0.0/8 or the IPv6 address ::1, written
// as a literal. Host names, "localhost" included, are false.
bool IsLoopbackAddress(const std::string& address);

// Parses the configuration text; relative file names are taken relative to
// base_dir. Fails with "config: ..." naming the offending key, e.g. a listen
// address that is not loopback, no apps or no signers.
StatusOr<ServiceConfig> ParseServiceConfig(std::string_view yaml_text,
                                           const std::string& base_dir);

// Reads and parses the file at path (relative names: relative to its
// directory). Fails with the read error or as ParseServiceConfig.
StatusOr<ServiceConfig> LoadServiceConfig(const std::string& path);

}  // namespace tolvex::signservice

#endif  // TOLVEX_TOOLS_SIGN_SERVICE_SERVICE_CONFIG_H_

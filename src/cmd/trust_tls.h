#ifndef TOLVEX_CMD_TRUST_TLS_H_
#define TOLVEX_CMD_TRUST_TLS_H_

#include <map>
#include <optional>
#include <string>

#include "cmd/trust_conf.h"
#include "cmd/trust_paths.h"

namespace tolvex::cmd {

// What ca-certificates makes of the trusted directory's files now.
class TlsView {
 public:
  // Reads the configuration (when it exists) and the links of the enabled
  // TLS roots. Fails when the configuration exists but cannot be read.
  static StatusOr<TlsView> Load(const TrustPaths& paths);

  bool conf_exists() const { return conf_.has_value(); }
  const std::string& conf_text() const { return *conf_; }
  // kAbsent when the configuration does not exist.
  ConfState StateOf(const std::string& file_name) const;
  // The link in the enabled roots' directory that points at the file, or
  // "" when none does.
  std::string LinkTo(const std::string& file_name) const;

 private:
  TrustPaths paths_;
  std::optional<std::string> conf_;
  std::map<std::string, std::string> links_;  // resolved target -> link
};

// The update-ca-certificates call that rebuilds the TLS roots from the
// configuration, with its directories inside root when there is one.
std::string UpdateCommand(const TrustPaths& paths);

}  // namespace tolvex::cmd

#endif  // TOLVEX_CMD_TRUST_TLS_H_

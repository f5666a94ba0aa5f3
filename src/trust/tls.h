#ifndef TOLVEX_TRUST_TLS_H_
#define TOLVEX_TRUST_TLS_H_

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "trust/conf.h"
#include "trust/paths.h"
#include "trust/root.h"

namespace tolvex::trust {

// What ca-certificates makes of the trusted directory's files now.
class TlsView {
 public:
  // Reads the configuration (when it exists) and the links of the enabled
  // TLS roots, inside root, which must outlive the view. Fails when the
  // configuration exists but cannot be read.
  static StatusOr<TlsView> Load(const TrustPaths& paths, const RootDir& root);

  bool conf_exists() const { return conf_.has_value(); }
  const std::string& conf_text() const { return *conf_; }
  // kAbsent when the configuration does not exist.
  ConfState StateOf(const std::string& file_name) const;
  // The link in the enabled roots' directory that leads to the file (the
  // same file after links, inside root), or "" when none does.
  std::string LinkTo(const std::string& file_name) const;

 private:
  TrustPaths paths_;
  const RootDir* root_ = nullptr;
  std::optional<std::string> conf_;
  std::optional<ConfIndex> index_;
  std::map<std::pair<dev_t, ino_t>, std::string> links_;  // target -> link
};

// The update-ca-certificates call that rebuilds the TLS roots from the
// configuration, with its directories inside root when there is one.
std::string UpdateCommand(const TrustPaths& paths);

// The line that tells that the configuration was created: ca-certificates,
// installed later, keeps the lines it finds.
std::string CreatedConfLine(const TrustPaths& paths);

}  // namespace tolvex::trust

#endif  // TOLVEX_TRUST_TLS_H_

#ifndef TOLVEX_CMD_CONFIG_H_
#define TOLVEX_CMD_CONFIG_H_

#include <string>
#include <string_view>

#include "base/status.h"

namespace tolvex::cmd {

// The signing run's settings from the configuration file.
struct SignConfig {
  std::string Host;    // address of the signing service
  std::string Cert;    // certificate number
  std::string Appid;   // application identifier
  std::string Secret;  // shared secret of the application
};

// Decodes a YAML document whose top-level mapping has the lower-case keys
// host, cert, appid and secret; other keys are ignored, scalars are taken as
// written, null leaves a member empty and an empty document is no error.
// Fails with "yaml: line N: ..." for malformed YAML, a list or mapping
// value, or a top level that is a list or a non-null scalar.
StatusOr<SignConfig> ParseSignConfig(std::string_view text);

}  // namespace tolvex::cmd

#endif  // TOLVEX_CMD_CONFIG_H_

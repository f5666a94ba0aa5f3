#ifndef TOLVEX_SIGN_CONFIG_H_
#define TOLVEX_SIGN_CONFIG_H_

#include <string>
#include <string_view>

#include "base/status.h"

namespace tolvex::sign {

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
// Fails with "yaml: PATH: line N: ..." (PATH the file the text came from,
// then the YAML reader's own text) for malformed YAML, a list or mapping
// value, or a top level that is a list or a non-null scalar.
StatusOr<SignConfig> ParseSignConfig(std::string_view text,
                                     std::string_view path);

// Checks that the configuration read from the file at path names the
// signing service by an http:// or https:// address, so that a run that
// cannot reach it makes no attempt. Fails with a message that names the
// file and the key host.
Status CheckServiceHost(const SignConfig& config, std::string_view path);

}  // namespace tolvex::sign

#endif  // TOLVEX_SIGN_CONFIG_H_

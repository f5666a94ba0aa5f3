#ifndef TOLVEX_CMD_TRUST_NAME_H_
#define TOLVEX_CMD_TRUST_NAME_H_

#include <string>

#include "base/status.h"

namespace tolvex::cmd {

// A root's name in the trusted directory is NAME of NAME.crt: 1 to 128
// characters from A-Z a-z 0-9 . _ + - @, not starting with a dot or a dash.
// Fails with "invalid name \"NAME\": ..." saying which rule it breaks.
Status CheckRootName(const std::string& name);

// The default name for a file added: its base name without the last
// extension ("certs/Root CA.pem" gives "Root CA"; the name rules apply later).
std::string DefaultRootName(const std::string& file_path);

// NAME given on the command line, with a trailing ".crt" dropped.
std::string StripCrt(const std::string& name);

}  // namespace tolvex::cmd

#endif  // TOLVEX_CMD_TRUST_NAME_H_

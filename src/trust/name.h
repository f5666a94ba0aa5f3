#ifndef TOLVEX_TRUST_NAME_H_
#define TOLVEX_TRUST_NAME_H_

#include <string>
#include <string_view>

#include "base/status.h"

namespace tolvex::trust {

// A root's name in the trusted directory is NAME of NAME.crt: 1 to 128
// characters from A-Z a-z 0-9 . _ + - @, not starting with a dot or a dash.
// Fails with "invalid name \"NAME\": ..." (NAME quoted, control characters
// escaped) saying which rule it breaks.
Status CheckRootName(const std::string& name);

// The default name for a file added: its base name without the last
// extension ("certs/Root CA.pem" gives "Root CA"; the name rules apply later).
std::string DefaultRootName(const std::string& file_path);

// NAME given on the command line, with a trailing ".crt" dropped.
std::string StripCrt(const std::string& name);

// Whether name holds a control character (a byte below 0x20, or 0x7f): such
// a name cannot stand on a line of ca-certificates' configuration.
bool HasControlCharacter(std::string_view name);

// The warning for an entry of the trusted directory whose name holds a
// control character, without the program's prefix: the path quoted, then
// ": skipped: its name holds a control character".
std::string ControlCharacterSkip(const std::string& path);

}  // namespace tolvex::trust

#endif  // TOLVEX_TRUST_NAME_H_

#ifndef TOLVEX_CMD_TRUST_CONF_H_
#define TOLVEX_CMD_TRUST_CONF_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace tolvex::cmd {

// How ca-certificates' configuration lists one certificate: a line with the
// entry enables it as a TLS root, a line "!" entry keeps it out. Lines are
// compared with surrounding blanks dropped; "#" starts a comment line.
enum class ConfState { kAbsent, kEnabled, kDisabled };

// The entry's state in text. An enabled line wins over a "!" line, as
// update-ca-certificates adds after it removes.
ConfState ConfStateOf(std::string_view text, std::string_view entry);

// text with the entry kept out: every enabled line of it becomes "!" entry,
// one "!" line is kept, and when there was none, "!" entry is appended as a
// line of its own. Other lines stay byte for byte.
std::string ConfDisable(std::string_view text, std::string_view entry);

// text without any line of the entry, with or without "!".
std::string ConfRemove(std::string_view text, std::string_view entry);

// The configuration file's text, nullopt when it does not exist. Fails with
// the reading error, or when it is not a regular file of at most 16 MiB.
StatusOr<std::optional<std::string>> ReadConf(const std::string& path);

// Replaces the configuration file (after links) by text atomically, keeping
// its mode and owner. Fails with the error of the step that failed; the file
// is then unchanged.
Status RewriteConf(const std::string& path, std::string_view text);

}  // namespace tolvex::cmd

#endif  // TOLVEX_CMD_TRUST_CONF_H_

#ifndef TOLVEX_TRUST_CONF_H_
#define TOLVEX_TRUST_CONF_H_

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/status.h"
#include "trust/root.h"

namespace tolvex::trust {

// How ca-certificates' configuration lists one certificate: a line with the
// entry enables it as a TLS root, a line "!" entry keeps it out. Lines are
// compared with surrounding blanks dropped; "#" starts a comment line.
enum class ConfState { kAbsent, kEnabled, kDisabled };

// The entry's state in text. An enabled line wins over a "!" line, as
// update-ca-certificates adds after it removes.
ConfState ConfStateOf(std::string_view text, std::string_view entry);

// The state of every entry of a configuration text, read in one pass; the
// states are those of ConfStateOf.
class ConfIndex {
 public:
  explicit ConfIndex(std::string_view text);
  ConfState StateOf(const std::string& entry) const;

 private:
  std::unordered_map<std::string, ConfState> states_;
};

// text with the entry kept out: every enabled line of it becomes "!" entry,
// one "!" line is kept, and when there was none, "!" entry is appended as a
// line of its own. Other lines stay byte for byte.
std::string ConfDisable(std::string_view text, std::string_view entry);

// ConfDisable for each of entries in one pass over text; the lines appended
// follow the order of entries.
std::string ConfDisableAll(std::string_view text,
                           const std::vector<std::string>& entries);

// text without any line of the entry, with or without "!".
std::string ConfRemove(std::string_view text, std::string_view entry);

// The configuration file's text at path inside root, nullopt when it does
// not exist. Fails with the reading error, or when it is not a regular file
// of at most 16 MiB.
StatusOr<std::optional<std::string>> ReadConf(const RootDir& root,
                                              const std::string& path);

// Replaces the configuration file at path inside root (after links) by text
// atomically, keeping its mode and owner, or creates it with mode 0644.
// Fails with the error of the step that failed; the file is then unchanged.
Status WriteConf(const RootDir& root, const std::string& path,
                 std::string_view text);

}  // namespace tolvex::trust

#endif  // TOLVEX_TRUST_CONF_H_

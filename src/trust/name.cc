/*
 * Checks and derives root names: CheckRootName applies its rules in a fixed order and reports the
 * first one broken, DefaultRootName and StripCrt turn a file path or a command-line argument into
 * a candidate name, and HasControlCharacter and ControlCharacterSkip serve directory entries whose
 * names cannot stand on a configuration line.
 */
#include "trust/name.h"

#include "flags/quote.h"

namespace tolvex::trust {
namespace {

constexpr size_t kMaxNameLength = 128;

bool IsSafe(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '+' ||
         c == '-' || c == '@';
}

Status Invalid(const std::string& name, const std::string& why) {
  return Error("invalid name " + flags::Quote(name) + ": " + why);
}

}  // namespace

// Empty comes first because the dot and dash checks read name[0]; control characters come before
// the slash and safe-character rules, so "a\tb.crt" is reported for its tab.
Status CheckRootName(const std::string& name) {
  if (name.empty()) return Invalid(name, "empty");
  if (HasControlCharacter(name)) {
    return Invalid(name, "a name may not hold a control character");
  }
  if (name.find('/') != std::string::npos) {
    return Invalid(name, "a name may not contain a slash");
  }
  if (name[0] == '.') return Invalid(name, "a name may not start with a dot");
  if (name[0] == '-') return Invalid(name, "a name may not start with a dash");
  if (name.size() > kMaxNameLength) {
    return Invalid(
        name, "longer than " + std::to_string(kMaxNameLength) + " characters");
  }
  for (char c : name) {
    if (!IsSafe(c)) {
      return Invalid(name, "only letters, digits and . _ + - @ are allowed");
    }
  }
  return OkStatus();
}

std::string DefaultRootName(const std::string& file_path) {
  std::string base = file_path;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  size_t slash = base.rfind('/');
  if (slash != std::string::npos) base = base.substr(slash + 1);
  size_t dot = base.rfind('.');
  // The dot must not be first, so ".hidden" stays whole, and only the last extension goes:
  // "root.ca.der" gives "root.ca".
  if (dot != std::string::npos && dot > 0) base.erase(dot);
  return base;
}

std::string StripCrt(const std::string& name) {
  const std::string ext = ".crt";
  if (name.size() > ext.size() &&
      name.compare(name.size() - ext.size(), ext.size(), ext) == 0) {
    return name.substr(0, name.size() - ext.size());
  }
  return name;
}

bool HasControlCharacter(std::string_view name) {
  for (char c : name) {
    // Cast to unsigned so that UTF-8 bytes of 0x80 and above never count as control characters.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

std::string ControlCharacterSkip(const std::string& path) {
  return flags::Quote(path) + ": skipped: its name holds a control character";
}

}  // namespace tolvex::trust

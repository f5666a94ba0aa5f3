#include "client/redact.h"

#include <cctype>

namespace tolvex::client {
namespace {

bool EndsAuthority(char c) {
  return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\'' ||
         c == '"' || c == '\n' || c == '\r' || c == '\t';
}

// Redacts the authority that starts at text[begin], appending to out, and
// returns the offset after it.
size_t RedactAuthority(std::string_view text, size_t begin, std::string* out) {
  size_t end = begin;
  while (end < text.size() && !EndsAuthority(text[end])) ++end;
  std::string_view authority = text.substr(begin, end - begin);
  // The user information ends at the last "@"; its password starts after
  // the first ":" in it.
  size_t at = authority.rfind('@');
  size_t colon = at == std::string_view::npos
                     ? std::string_view::npos
                     : authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) {
    out->append(authority);
  } else {
    out->append(authority.substr(0, colon + 1));
    out->append("***");
    out->append(authority.substr(at));
  }
  return end;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string RedactUrl(std::string_view url) {
  std::string out;
  size_t sep = url.find("://");
  size_t begin = sep == std::string_view::npos ? 0 : sep + 3;
  out.append(url.substr(0, begin));
  size_t end = RedactAuthority(url, begin, &out);
  out.append(url.substr(end));
  return out;
}

std::string RedactUrlsIn(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t sep = text.find("://", pos);
    if (sep == std::string_view::npos) break;
    out.append(text.substr(pos, sep + 3 - pos));
    pos = RedactAuthority(text, sep + 3, &out);
  }
  out.append(text.substr(pos));
  return out;
}

std::string RedactHeaderLine(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::string(line);
  std::string_view name = line.substr(0, colon);
  if (!EqualsIgnoringCase(name, "Authorization") &&
      !EqualsIgnoringCase(name, "Proxy-Authorization")) {
    return std::string(line);
  }
  // Keep the scheme ("Basic", "Bearer") and the line ending.
  size_t value = line.find_first_not_of(' ', colon + 1);
  size_t scheme_end = value == std::string_view::npos ? std::string_view::npos
                                                      : line.find(' ', value);
  std::string out(line.substr(
      0, scheme_end == std::string_view::npos ? colon + 1 : scheme_end));
  out += " ***";
  if (line.ends_with("\r\n")) {
    out += "\r\n";
  } else if (line.ends_with('\n')) {
    out += '\n';
  }
  return out;
}

}  // namespace tolvex::client

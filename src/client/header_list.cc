/*
 * Keeps request headers as name and value pairs in a vector, matching names by ASCII case folding
 * and storing new names in canonical capitalization. Set replaces a value in place or appends a
 * new entry, Find scans the entries in order, and Validate checks every entry before it is sent.
 */
#include "client/header_list.h"

#include <strings.h>

#include <cstring>

namespace tolvex::client {
namespace {

bool IsTokenByte(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
      (c >= '0' && c <= '9')) {
    return true;
  }
  // c != 0 is needed because strchr also matches the terminating NUL, which would otherwise make a
  // NUL byte a token byte.
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  for (char c : out) {
    // A name with any non-token byte is returned as given; Validate rejects such a name later.
    if (!IsTokenByte(static_cast<unsigned char>(c))) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    // upper records whether the previous byte was '-', so in "x-sdk" both x and s are raised,
    // giving "X-Sdk".
    upper = c == '-';
  }
  return out;
}

void HeaderList::Set(std::string_view name, std::string value) {
  for (auto& entry : entries_) {
    if (EqualFoldAscii(entry.first, name)) {
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(CanonicalHeaderName(name), std::move(value));
}

const std::string* HeaderList::Find(std::string_view name) const {
  for (const auto& entry : entries_) {
    if (EqualFoldAscii(entry.first, name)) return &entry.second;
  }
  return nullptr;
}

Status HeaderList::Validate() const {
  for (const auto& [name, value] : entries_) {
    bool name_ok = !name.empty();
    for (char c : name)
      name_ok = name_ok && IsTokenByte(static_cast<unsigned char>(c));
    if (!name_ok) return Error("invalid header field name \"" + name + "\"");
    for (char ch : value) {
      unsigned char c = static_cast<unsigned char>(ch);
      if ((c < 0x20 && c != '\t') || c == 0x7F) {
        return Error("invalid header field value for \"" + name + "\"");
      }
    }
  }
  return OkStatus();
}

}  // namespace tolvex::client

#include "base/pem.h"

#include "base/base64.h"

namespace tolvex {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

// One line of text without its line feed, and where the next one starts.
struct Line {
  std::string_view text;
  size_t next = 0;
};

Line LineAt(std::string_view text, size_t pos) {
  size_t nl = text.find('\n', pos);
  if (nl == std::string_view::npos) return {text.substr(pos), text.size()};
  return {text.substr(pos, nl - pos), nl + 1};
}

// Encapsulation lines may carry trailing blanks or a CR from CRLF files.
std::string_view TrimRight(std::string_view s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The label of a line "-----BEGIN LABEL-----", or nullopt.
std::optional<std::string_view> BeginLabel(std::string_view line) {
  line = TrimRight(line);
  if (!line.starts_with(kBegin)) return std::nullopt;
  line.remove_prefix(kBegin.size());
  if (!line.ends_with(kDashes)) return std::nullopt;
  line.remove_suffix(kDashes.size());
  return line;
}

bool IsEndLine(std::string_view line, std::string_view label) {
  line = TrimRight(line);
  return line.size() == kEnd.size() + label.size() + kDashes.size() &&
         line.starts_with(kEnd) && line.ends_with(kDashes) &&
         line.substr(kEnd.size(), label.size()) == label;
}

// The block whose BEGIN line ends just before body_start, or nullopt when it
// has no END line or its body is not base64.
std::optional<Bytes> DecodeBlock(std::string_view text, size_t body_start,
                                 std::string_view label) {
  size_t pos = body_start;
  bool in_headers = true;
  std::string body;
  while (pos < text.size()) {
    Line line = LineAt(text, pos);
    pos = line.next;
    if (IsEndLine(line.text, label)) {
      StatusOr<Bytes> decoded = Base64Decode(body);
      if (!decoded.ok()) return std::nullopt;
      return std::move(decoded).value();
    }
    // Another encapsulation line ends this block as broken, so that each
    // line is looked at by at most one block and the search stays linear.
    if (line.text.starts_with(kDashes)) return std::nullopt;
    // Header lines ("Key: value") come first; base64 never holds a colon.
    if (in_headers && line.text.find(':') != std::string_view::npos) continue;
    in_headers = false;
    for (char c : line.text) {
      if (c == ' ' || c == '\t' || c == '\r') continue;
      if (!IsBase64Char(c)) return std::nullopt;
      body.push_back(c);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Bytes> DecodeFirstPemBlock(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    Line line = LineAt(text, pos);
    pos = line.next;
    std::optional<std::string_view> label = BeginLabel(line.text);
    if (!label) continue;
    // A broken block does not hide a good one after its BEGIN line.
    std::optional<Bytes> body = DecodeBlock(text, pos, *label);
    if (body) return body;
  }
  return std::nullopt;
}

std::string EncodePem(std::string_view label, ByteView data) {
  std::string b64 = Base64Encode(data);
  std::string out;
  out.reserve(b64.size() + b64.size() / 64 + 2 * label.size() + 40);
  out.append(kBegin).append(label).append(kDashes).push_back('\n');
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64).push_back('\n');
  }
  out.append(kEnd).append(label).append(kDashes).push_back('\n');
  return out;
}

}  // namespace tolvex

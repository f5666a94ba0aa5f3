#include "base/pem.h"

#include <cstdint>
#include <optional>

#include "base/base64.h"
#include "base/page_buffer.h"

namespace tolvex {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr size_t kReserveFrom = 64 * 1024;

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

// The value of a base64 symbol, or -1 for '=' and anything else.
int SymbolValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes the symbols of a block body as they come, with the rules of
// Base64Decode over the body's symbols joined: whole quanta of four, and
// padding ("xx==" or "xxx=") only at the very end. Decoding while the lines
// are read spares a copy of the body as large as the text.
class BodyDecoder {
 public:
  // Feeds one symbol; false when the body cannot be base64.
  bool Add(char c) {
    if (padding_ == Padding::kDone) return false;
    if (c == '=') {
      if (padding_ == Padding::kOneMore) {
        Emit(1);
        padding_ = Padding::kDone;
        return true;
      }
      if (have_ < 2) return false;
      if (have_ == 3) {
        Emit(2);
        padding_ = Padding::kDone;
      } else {
        padding_ = Padding::kOneMore;
      }
      return true;
    }
    if (padding_ != Padding::kNone) return false;
    quantum_[have_++] = static_cast<uint32_t>(SymbolValue(c));
    if (have_ == 4) {
      Emit(3);
      have_ = 0;
    }
    return true;
  }

  // The decoded body once the END line is reached, or nullopt when the body
  // stops inside a quantum.
  std::optional<Bytes> Finish() {
    if (padding_ == Padding::kOneMore) return std::nullopt;
    if (padding_ == Padding::kNone && have_ != 0) return std::nullopt;
    return std::move(out_);
  }

  size_t size() const { return out_.size(); }
  void Reserve(size_t n) {
    out_.reserve(n);
    AdviseHugePages(out_.data(), out_.capacity());
  }

 private:
  enum class Padding { kNone, kOneMore, kDone };

  void Emit(int bytes) {
    uint32_t v = (quantum_[0] << 18) | (quantum_[1] << 12) |
                 (quantum_[2] << 6) | quantum_[3];
    out_.push_back(static_cast<uint8_t>(v >> 16));
    if (bytes > 1) out_.push_back(static_cast<uint8_t>(v >> 8));
    if (bytes > 2) out_.push_back(static_cast<uint8_t>(v));
    quantum_[0] = quantum_[1] = quantum_[2] = quantum_[3] = 0;
  }

  uint32_t quantum_[4] = {0, 0, 0, 0};
  int have_ = 0;
  Padding padding_ = Padding::kNone;
  Bytes out_;
};

// The block whose BEGIN line ends just before body_start, or nullopt when it
// has no END line or its body is not base64.
std::optional<Bytes> DecodeBlock(std::string_view text, size_t body_start,
                                 std::string_view label) {
  size_t pos = body_start;
  bool in_headers = true;
  bool reserved = false;
  BodyDecoder body;
  while (pos < text.size()) {
    Line line = LineAt(text, pos);
    pos = line.next;
    if (IsEndLine(line.text, label)) return body.Finish();
    // Another encapsulation line ends this block as broken, so that each
    // line is looked at by at most one block and the search stays linear.
    if (line.text.starts_with(kDashes)) return std::nullopt;
    // Header lines ("Key: value") come first; base64 never holds a colon.
    if (in_headers && line.text.find(':') != std::string_view::npos) continue;
    in_headers = false;
    for (char c : line.text) {
      if (c == ' ' || c == '\t' || c == '\r') continue;
      if (!IsBase64Char(c) || !body.Add(c)) return std::nullopt;
    }
    // A large body gets room for the rest of the text at once instead of
    // growing by copies. Only a block that has consumed this much text
    // reserves, so the reservations stay few whatever the text holds.
    if (!reserved && body.size() >= kReserveFrom) {
      body.Reserve(body.size() + (text.size() - pos) / 4 * 3 + 3);
      reserved = true;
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

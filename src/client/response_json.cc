#include "client/response_json.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.h"

namespace tolvex::client {
namespace {

using json = nlohmann::json;

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Member names compare as with simple case folding. The names of the answer
// are lower-case ASCII, and the only non-ASCII letter that folds onto one of
// their letters is U+017F (long s), which folds onto "s".
bool FoldEquals(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32)
                                          : static_cast<char>(c);
      if (lower != want) return false;
      ++i;
    } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else {
      return false;
    }
  }
  return i == key.size();
}

// No answer of the service nests more than a few levels; deeper nesting is
// refused rather than followed.
constexpr int kMaxDepth = 64;

// Where the value that comes next goes.
enum class Slot { kTop, kCode, kMessage, kData, kSignData, kIgnore };
// The object the parser is in.
enum class Scope { kRoot, kData };

// Reads a text as the parser sees it: a byte that starts no valid UTF-8
// sequence reads as the three bytes of U+FFFD, as inside a string it stands
// for an unreadable character rather than a broken answer. Going through
// the text this way needs no repaired copy of it.
class RepairingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  RepairingIterator(std::string_view s, size_t pos) : s_(s), pos_(pos) {
    Classify();
  }
  char operator*() const {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    return left_ == 0 ? kReplacement[k_] : s_[pos_];
  }
  RepairingIterator& operator++() {
    if (left_ == 0) {
      if (++k_ < 3) return *this;
      k_ = 0;
      ++pos_;
      Classify();
    } else {
      ++pos_;
      if (--left_ == 0) Classify();
    }
    return *this;
  }
  RepairingIterator operator++(int) {
    RepairingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const RepairingIterator& o) const {
    return pos_ == o.pos_ && k_ == o.k_;
  }

 private:
  // At the start of a sequence: left_ is its length, 0 for a bad byte.
  void Classify() {
    left_ = pos_ < s_.size() ? Utf8SequenceLength(s_, pos_) : 1;
  }

  std::string_view s_;
  size_t pos_;
  size_t left_ = 1;  // bytes left of the current valid sequence
  int k_ = 0;        // byte of U+FFFD given for a bad byte
};

// The offset in s of the byte that the parser read as its character `at`
// (see RepairingIterator). For error texts only, so it scans again rather
// than keeping a map of the whole text.
size_t OffsetBeforeRepair(std::string_view s, size_t at) {
  size_t read = 0;
  for (size_t i = 0; i < s.size();) {
    size_t n = Utf8SequenceLength(s, i);
    size_t width = n == 0 ? 3 : n;
    if (at < read + width) return n == 0 ? i : i + (at - read);
    read += width;
    i += n == 0 ? 1 : n;
  }
  return s.size();
}

// Fills a PKCS7Resp from the parser's events in document order, so that a
// later member of the same name wins. The parser reads the whole text even
// after a member of the wrong type, so that a syntax error anywhere is
// reported before a type error. text_ is the trimmed answer, which starts
// at byte lead_ of the body.
class AnswerReader : public nlohmann::json_sax<json> {
 public:
  protocol::PKCS7Resp resp;
  std::optional<std::string> type_error;
  std::optional<std::string> syntax_error;

  AnswerReader(std::string_view text, size_t lead) : text_(text), lead_(lead) {}

  bool null() override { return Done(true); }
  bool boolean(bool) override { return Done(Scalar("bool")); }
  bool number_integer(number_integer_t v) override {
    if (skip_ == 0 && slot_ == Slot::kCode) {
      resp.Code = v;
      return Done(true);
    }
    return Done(Number(std::to_string(v)));
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (skip_ == 0 && slot_ == Slot::kCode &&
        v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      resp.Code = static_cast<int64_t>(v);
      return Done(true);
    }
    return Done(Number(std::to_string(v)));
  }
  bool number_float(number_float_t, const string_t& literal) override {
    return Done(Number(literal));
  }
  // The parser clears its string buffer before the next token, so the text
  // may be taken rather than copied.
  bool string(string_t& v) override {
    if (skip_ == 0 && slot_ == Slot::kMessage) {
      resp.Message = std::move(v);
      return Done(true);
    }
    if (skip_ == 0 && slot_ == Slot::kSignData) {
      resp.Data.SignData = std::move(v);
      return Done(true);
    }
    return Done(Scalar("string"));
  }
  bool binary(binary_t&) override { return Done(Scalar("binary")); }

  bool start_object(std::size_t) override {
    if (!Deeper()) return false;
    if (skip_ > 0) {
      ++skip_;
    } else if (slot_ == Slot::kTop) {
      scopes_.push_back(Scope::kRoot);
    } else if (slot_ == Slot::kData) {
      scopes_.push_back(Scope::kData);
    } else {
      Mismatch("object");
      skip_ = 1;
    }
    return true;
  }
  bool key(string_t& k) override {
    if (skip_ > 0) return true;
    slot_ = Slot::kIgnore;
    if (scopes_.back() == Scope::kRoot) {
      if (FoldEquals(k, "code")) slot_ = Slot::kCode;
      if (FoldEquals(k, "message")) slot_ = Slot::kMessage;
      if (FoldEquals(k, "data")) slot_ = Slot::kData;
    } else if (FoldEquals(k, "sign_data")) {
      slot_ = Slot::kSignData;
    }
    return true;
  }
  bool end_object() override {
    if (skip_ > 0) {
      --skip_;
    } else {
      scopes_.pop_back();
    }
    --depth_;
    return Done(true);
  }
  bool start_array(std::size_t) override {
    if (!Deeper()) return false;
    if (skip_ > 0) {
      ++skip_;
    } else {
      Mismatch("array");
      skip_ = 1;
    }
    return true;
  }
  bool end_array() override {
    --skip_;
    --depth_;
    return Done(true);
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    // Once the top-level value is complete, whatever fails to parse is
    // data after it.
    if (complete_) {
      size_t at = AfterFirstValue(text_);
      syntax_error = at < text_.size()
                         ? "invalid character " + Shown(text_, at) +
                               " after top-level value"
                         : "invalid data after top-level value";
      return false;
    }
    // position counts the characters read, the offending one included,
    // each unreadable byte read as the three of U+FFFD; past the last byte
    // the text ended too early.
    size_t at =
        position == 0 ? text_.size() : OffsetBeforeRepair(text_, position - 1);
    if (at >= text_.size()) {
      syntax_error = "unexpected end of JSON input";
      return false;
    }
    std::string shown = Shown(text_, at);
    if (at == 0) {
      syntax_error =
          "invalid character " + shown + " looking for beginning of value";
    } else {
      syntax_error = "invalid character " + shown + " at input byte " +
                     std::to_string(lead_ + at);
    }
    return false;
  }

 private:
  // Marks the top-level value complete when the value just read closed it;
  // passes ok on.
  bool Done(bool ok) {
    if (depth_ == 0) complete_ = true;
    return ok;
  }

  // Enters one more level of nesting; false, with the error set, past the
  // limit.
  bool Deeper() {
    if (++depth_ <= kMaxDepth) return true;
    syntax_error = "JSON answer nested deeper than " +
                   std::to_string(kMaxDepth) + " levels";
    return false;
  }

  // The name of the member that slot_ stands for, for error texts.
  const char* SlotText() const {
    switch (slot_) {
      case Slot::kCode:
        return "field code of type int";
      case Slot::kMessage:
        return "field message of type string";
      case Slot::kData:
        return "field data of type object";
      case Slot::kSignData:
        return "field data.sign_data of type string";
      default:
        return "value of type object";
    }
  }

  void Mismatch(const std::string& what) {
    if (slot_ == Slot::kIgnore || type_error) return;
    type_error = "json: cannot unmarshal " + what + " into " + SlotText();
  }

  bool Scalar(const std::string& what) {
    if (skip_ == 0) Mismatch(what);
    return true;
  }

  // A number in the wrong place; its literal is named when it does not fit
  // the integer code.
  bool Number(const std::string& literal) {
    return Scalar(slot_ == Slot::kCode ? "number " + literal : "number");
  }

  // The character at s[at] as it is quoted in error texts: the character
  // itself when it is printable, its hexadecimal value otherwise.
  static std::string Shown(std::string_view s, size_t at) {
    unsigned char c = static_cast<unsigned char>(s[at]);
    if (c >= 0x20 && c < 0x7F) {
      return c == '\'' ? "'\\''" : "'" + std::string(1, s[at]) + "'";
    }
    size_t n = Utf8SequenceLength(s, at);
    if (n > 1) return "'" + std::string(s.substr(at, n)) + "'";
    return Hex(c);
  }

  static std::string Hex(unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    return std::string("'\\x") + kHex[c >> 4] + kHex[c & 0xF] + "'";
  }

  // The offset of the first byte after the first JSON value of s and the
  // white space behind it. The parser has accepted that value, so a plain
  // scan finds its end.
  static size_t AfterFirstValue(std::string_view s) {
    auto is_space = [](char c) {
      return c == ' ' || c == '\t' || c == '\n' || c == '\r';
    };
    size_t i = 0;
    while (i < s.size() && is_space(s[i])) ++i;
    if (i < s.size() && (s[i] == '{' || s[i] == '[' || s[i] == '"')) {
      int depth = 0;
      bool in_string = false;
      for (; i < s.size(); ++i) {
        char c = s[i];
        if (in_string) {
          if (c == '\\') {
            ++i;
          } else if (c == '"') {
            in_string = false;
          }
        } else if (c == '"') {
          in_string = true;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          --depth;
        }
        if (!in_string && depth == 0) break;
      }
      ++i;
    } else if (i < s.size() && (s[i] == 't' || s[i] == 'n')) {
      i += 4;  // true, null
    } else if (i < s.size() && s[i] == 'f') {
      i += 5;  // false
    } else {
      while (i < s.size() &&
             ((s[i] >= '0' && s[i] <= '9') || s[i] == '-' || s[i] == '+' ||
              s[i] == '.' || s[i] == 'e' || s[i] == 'E')) {
        ++i;
      }
    }
    while (i < s.size() && is_space(s[i])) ++i;
    return i;
  }

  std::string_view text_;
  size_t lead_;
  std::vector<Scope> scopes_;
  Slot slot_ = Slot::kTop;
  int skip_ = 0;
  int depth_ = 0;
  bool complete_ = false;
};

}  // namespace

std::string_view TrimUnicodeSpace(std::string_view body) {
  size_t begin = 0;
  while (begin < body.size()) {
    size_t n = Utf8SequenceLength(body, begin);
    if (n == 0 || !IsUnicodeSpace(Utf8Decode(body, begin, n))) break;
    begin += n;
  }
  size_t end = begin;
  for (size_t i = begin; i < body.size();) {
    size_t n = Utf8SequenceLength(body, i);
    bool space = n > 0 && IsUnicodeSpace(Utf8Decode(body, i, n));
    i += n > 0 ? n : 1;
    if (!space) end = i;
  }
  return body.substr(begin, end - begin);
}

StatusOr<protocol::PKCS7Resp> DecodeResponseJson(std::string_view body) {
  std::string_view trimmed = TrimUnicodeSpace(body);
  const size_t lead = static_cast<size_t>(trimmed.data() - body.data());
  AnswerReader reader(trimmed, lead);
  try {
    json::sax_parse(RepairingIterator(trimmed, 0),
                    RepairingIterator(trimmed, trimmed.size()), &reader);
  } catch (const nlohmann::json::exception&) {
    return Error("invalid JSON input");
  }
  if (reader.syntax_error) return Error(*reader.syntax_error);
  if (reader.type_error) return Error(*reader.type_error);
  return std::move(reader.resp);
}

}  // namespace tolvex::client

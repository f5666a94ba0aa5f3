#ifndef TOLVEX_PROTOCOL_REQUEST_SIGNING_H_
#define TOLVEX_PROTOCOL_REQUEST_SIGNING_H_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/bytes.h"
#include "protocol/records.h"

// The request signature that authenticates a signing request: SM3 over the
// canonical text of the request's values and the shared secret. The client
// builds the text (CanonicalText); the server streams the same text into SM3
// from the body it received (WriteCanonicalText), so that both ends follow
// one rule.
namespace tolvex::protocol {

// The 32-byte SM3 digest of data.
Bytes sm3Digest(ByteView data);

// The values a request signature covers. The six members of the request are
// texts that the caller's unescape turns into their bytes (a PKCS7Req's own
// strings, or the JSON string texts of a received body); appid and
// timestamp (decimal Unix seconds) are the header texts as sent. Views only:
// the caller keeps the texts alive.
struct SignedValues {
  std::string_view data;
  std::string_view p7_sign;
  std::string_view cert_number;
  std::string_view appid;
  std::string_view timestamp;
  int64_t tsa_type = 0;
  std::string_view package_info;  // left out when empty
  std::string_view trust_pid;     // left out when empty
  std::string_view chunk_data;    // left out when empty
};

// The values of req sent by appid at timestamp; views into all three.
SignedValues SignedValuesOf(const PKCS7Req& req, std::string_view appid,
                            std::string_view timestamp);

// Escapes bytes for the canonical text and hands them to out (called with
// std::string_view pieces) through a small buffer: A-Z a-z 0-9 "-" "_" "."
// "~" kept, a space as "+", every other byte as "%XX" (upper-case
// hexadecimal). Call Flush before out's result is used. One thread.
template <typename Out>
class QueryEscaper {
 public:
  explicit QueryEscaper(Out& out) : out_(out) {}
  QueryEscaper(const QueryEscaper&) = delete;
  QueryEscaper& operator=(const QueryEscaper&) = delete;

  // Escapes bytes; a value may come in any number of pieces.
  void Escape(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : bytes) {
      if (n_ + 3 > sizeof buf_) Flush();
      unsigned char c = static_cast<unsigned char>(ch);
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
          (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
          c == '~') {
        buf_[n_++] = ch;
      } else if (c == ' ') {
        buf_[n_++] = '+';
      } else {
        buf_[n_++] = '%';
        buf_[n_++] = kHex[c >> 4];
        buf_[n_++] = kHex[c & 0xF];
      }
    }
  }
  // Adds c as it is (the "=" and "&" between the escaped texts).
  void Put(char c) {
    if (n_ + 1 > sizeof buf_) Flush();
    buf_[n_++] = c;
  }
  void Flush() {
    if (n_ > 0) out_(std::string_view(buf_, n_));
    n_ = 0;
  }

 private:
  Out& out_;
  char buf_[768];
  size_t n_ = 0;
};

namespace internal {

// One signed member: its name and where its value is.
struct SignedMember {
  std::string_view name;
  std::string_view SignedValues::*text;  // nullptr: tsa_type
  bool request;   // a member of the request: its text goes through unescape
  bool optional;  // left out when its text is empty
};

// The signed members, in the byte order of their names (upper-case letters
// sort before lower-case ones).
inline constexpr SignedMember kSignedMembers[] = {
    {"X-Zyv-Appid", &SignedValues::appid, false, false},
    {"X-Zyv-Timestamp", &SignedValues::timestamp, false, false},
    {"cert_number", &SignedValues::cert_number, true, false},
    {"chunk_data", &SignedValues::chunk_data, true, true},
    {"data", &SignedValues::data, true, false},
    {"p7_sign", &SignedValues::p7_sign, true, false},
    {"package_info", &SignedValues::package_info, true, true},
    {"trust_pid", &SignedValues::trust_pid, true, true},
    {"tsa_type", nullptr, false, false},
};

constexpr bool InByteOrder() {
  // std::char_traits<char> compares as unsigned char, as memcmp does.
  for (size_t i = 1; i < std::size(kSignedMembers); ++i) {
    if (!(kSignedMembers[i - 1].name < kSignedMembers[i].name)) return false;
  }
  return true;
}
static_assert(InByteOrder(), "the signed members must be in name order");

}  // namespace internal

// Writes the canonical text of v to out (called with std::string_view
// pieces): "escaped name=escaped value" for each member in the byte order of
// the names, joined by "&"; data, p7_sign, cert_number, X-Zyv-Appid,
// X-Zyv-Timestamp and tsa_type (decimal) always, package_info, trust_pid and
// chunk_data when their text is not empty. unescape(text, piece) calls
// piece(std::string_view) with the bytes of a request member's text in any
// number of pieces, none for an empty text and some for any other. Never
// fails; one thread.
template <typename Unescape, typename Out>
void WriteCanonicalText(const SignedValues& v, Unescape&& unescape, Out&& out) {
  QueryEscaper<std::remove_reference_t<Out>> escaper(out);
  bool first = true;
  for (const internal::SignedMember& m : internal::kSignedMembers) {
    std::string_view text = m.text != nullptr ? v.*m.text : std::string_view();
    if (m.optional && text.empty()) continue;
    if (!first) escaper.Put('&');
    first = false;
    escaper.Escape(m.name);
    escaper.Put('=');
    if (m.text == nullptr) {
      escaper.Escape(std::to_string(v.tsa_type));
    } else if (m.request) {
      unescape(text,
               [&escaper](std::string_view piece) { escaper.Escape(piece); });
    } else {
      escaper.Escape(text);
    }
  }
  escaper.Flush();
}

// The canonical text of req sent by appid at timestamp, as one string.
std::string CanonicalText(const PKCS7Req& req, std::string_view appid,
                          std::string_view timestamp);

// value escaped as QueryEscaper escapes it.
std::string QueryEscape(std::string_view value);

// Standard padded base64 of sm3Digest(canonical "-" secret).
std::string RequestSignature(std::string_view canonical,
                             std::string_view secret);

}  // namespace tolvex::protocol

#endif  // TOLVEX_PROTOCOL_REQUEST_SIGNING_H_

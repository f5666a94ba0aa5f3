/*
 * Parses an HTTP/1.x request head strictly and decodes a chunked body as it arrives. ParseHead
 * splits the head into CRLF lines, checks the request line and each header with the small
 * character helpers, and settles the framing: a Content-Length, chunked, or no body. Any head that
 * could be read two ways is refused. The verdict and the filled HttpHead tell the caller how many
 * body bytes follow. ChunkedDecoder::Feed is a resumable state machine: each call consumes what it
 * can, reports how many bytes it used, and resumes at the same part on the next call.
 */
#include "server/http_request.h"

#include <algorithm>

namespace tolvex::server {
namespace {

// A value longer than this is no genuine length of a body we would take.
constexpr size_t kMaxLengthDigits = 12;
// A chunk-size line, extensions included, may be at most this long. A longer line is malformed,
// and so is more than this many buffered bytes with no CRLF.
constexpr size_t kMaxChunkLine = 1024;
// Cap on all trailer lines of one body together, their CRLFs counted.
constexpr size_t kMaxTrailerBytes = 8192;

bool IsTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
      (c >= 'A' && c <= 'Z')) {
    return true;
  }
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An empty name is not a token, so a header line that starts with a colon is malformed.
bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

// Visible characters, blanks and bytes above ASCII; no control character.
bool IsFieldValue(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    // Accepts a tab and every byte from 0x20 up except DEL, so bytes above 0x7f pass while CR, LF
    // and NUL do not.
    return c == '\t' || c >= 0x20 ? c != 0x7f : false;
  });
}

// ASCII-only case folding: bytes outside A-Z compare as they are, so no locale affects header
// matching.
bool SameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// The methods cpp-httplib took before us; anything else is no request.
bool KnownMethod(std::string_view m) {
  for (std::string_view k : {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT",
                             "OPTIONS", "TRACE", "PATCH", "PRI"}) {
    if (m == k) return true;
  }
  return false;
}

// Calls f with each comma-separated element of a list value, trimmed.
template <typename F>
void ForEachElement(std::string_view v, F&& f) {
  // An empty value still calls f once with "", and "a,,b" gives an empty middle element.
  while (true) {
    size_t comma = v.find(',');
    f(Trim(v.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    v.remove_prefix(comma + 1);
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Linear scan in arrival order. The returned view points into headers and is good while this
// HttpHead is unchanged.
std::string_view HttpHead::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (SameLetters(k, name)) return v;
  }
  return {};
}

HeadVerdict ParseHead(std::string_view head, size_t max_body, HttpHead* out) {
  *out = HttpHead();
  if (!head.ends_with("\r\n\r\n")) return HeadVerdict::kMalformed;
  // Only the last CRLF is dropped, so the final header line still ends in CRLF and the loop finds
  // it like every other line.
  head.remove_suffix(2);
  // Every line, the request line included, ends in CRLF; a lone CR or LF
  // anywhere is malformed.
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    size_t end = head.find("\r\n");
    std::string_view line = head.substr(0, end);
    // end is never npos here because head still ends in CRLF, so a CR or LF inside a line means
    // that line ended in a bare CR or LF.
    if (line.find_first_of("\r\n") != std::string_view::npos) {
      return HeadVerdict::kMalformed;
    }
    lines.push_back(line);
    head.remove_prefix(end + 2);
  }
  if (lines.empty()) return HeadVerdict::kMalformed;

  std::string_view request_line = lines[0];
  size_t sp1 = request_line.find(' ');
  // A request line with fewer than two spaces is malformed. A third space lands in version, which
  // then matches neither accepted version.
  size_t sp2 =
      sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return HeadVerdict::kMalformed;
  std::string_view method = request_line.substr(0, sp1);
  std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = request_line.substr(sp2 + 1);
  // The target must be non-empty, with no blank, control byte or DEL. It is kept as sent, and path
  // is the part before the first '?'.
  if (!KnownMethod(method) || target.empty() ||
      std::any_of(target.begin(), target.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
      })) {
    return HeadVerdict::kMalformed;
  }
  if (version == "HTTP/1.1") {
    out->minor_version = 1;
  } else if (version == "HTTP/1.0") {
    out->minor_version = 0;
  } else {
    return HeadVerdict::kMalformed;
  }
  out->method = method;
  out->target = target;
  out->path = target.substr(0, target.find('?'));

  bool has_length = false;
  bool has_encoding = false;
  bool close = false;
  bool keep_alive = false;
  std::string_view length;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    size_t colon = line.find(':');
    // No name, a blank before the colon or a folded line: malformed.
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
      return HeadVerdict::kMalformed;
    }
    std::string_view name = line.substr(0, colon);
    std::string_view value = Trim(line.substr(colon + 1));
    // The value is checked after trimming. Every header, framing ones included, is kept in headers
    // in arrival order.
    if (!IsFieldValue(value)) return HeadVerdict::kMalformed;
    if (SameLetters(name, "Content-Length")) {
      if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) {
            return c >= '0' && c <= '9';
          })) {
        return HeadVerdict::kMalformed;
      }
      // A repeated Content-Length passes only with identical text, so "10" and "010" count as
      // different.
      if (has_length && value != length) return HeadVerdict::kMalformed;
      has_length = true;
      length = value;
    } else if (SameLetters(name, "Transfer-Encoding")) {
      // The value must be exactly chunked, in any case. A list such as "chunked, chunked", or a
      // second Transfer-Encoding header, is malformed.
      if (has_encoding || !SameLetters(value, "chunked")) {
        return HeadVerdict::kMalformed;
      }
      has_encoding = true;
    } else if (SameLetters(name, "Connection")) {
      // "keep-alive, close" sets both flags; close wins below.
      ForEachElement(value, [&](std::string_view e) {
        if (SameLetters(e, "close")) close = true;
        if (SameLetters(e, "keep-alive")) keep_alive = true;
      });
    } else if (SameLetters(name, "Expect")) {
      out->expect_continue = SameLetters(value, "100-continue");
    }
    out->headers.emplace_back(name, value);
  }
  // Both framings at once are how one request hides another: whichever a
  // proxy in front of us believed, we would believe the other.
  if (has_encoding && (has_length || out->minor_version == 0)) {
    // Chunked is also refused under HTTP/1.0, which has no such framing.
    return HeadVerdict::kMalformed;
  }
  out->chunked = has_encoding;
  // HTTP/1.1 stays open unless close was listed. HTTP/1.0 stays open only when keep-alive was
  // listed and close was not.
  out->keep_alive = !close && (out->minor_version == 1 || keep_alive);
  if (has_length) {
    // Leading zeros are skipped first, so "0000152" counts as three digits and an all-zero value
    // gives 0.
    size_t digits = length.find_first_not_of('0');
    std::string_view significant =
        digits == std::string_view::npos ? "" : length.substr(digits);
    // At most twelve significant digits reach the loop, so n stays below 10^12 and cannot
    // overflow. A value of 40 nines stops here.
    if (significant.size() > kMaxLengthDigits) return HeadVerdict::kTooLarge;
    uint64_t n = 0;
    for (char c : significant) n = n * 10 + static_cast<uint64_t>(c - '0');
    // With max_body 4096, a length of 4097 gives kTooLarge.
    if (n > max_body) return HeadVerdict::kTooLarge;
    out->content_length = static_cast<size_t>(n);
  }
  return HeadVerdict::kOk;
}

// *used counts from the start of in. The decoder keeps only its part and counters, not the bytes,
// so the caller must drop the used bytes and pass the remainder plus any new bytes next time.
ChunkedDecoder::State ChunkedDecoder::Feed(std::string_view in, size_t max_body,
                                           std::string* body, size_t* used) {
  *used = 0;
  // Finds the next CRLF at or after *used and moves *used past it. When there is none it returns
  // false and leaves *used unchanged.
  auto take_line = [&](std::string_view* line) {
    size_t end = in.find("\r\n", *used);
    if (end == std::string_view::npos) return false;
    *line = in.substr(*used, end - *used);
    *used = end + 2;
    return true;
  };
  while (true) {
    switch (part_) {
      case Part::kSize: {
        std::string_view line;
        if (!take_line(&line)) {
          // Without a full line, more than kMaxChunkLine pending bytes is malformed, so a size
          // line can never make the caller buffer without end.
          return in.size() - *used > kMaxChunkLine ? State::kMalformed
                                                   : State::kNeedMore;
        }
        if (line.size() > kMaxChunkLine) return State::kMalformed;
        size_t digits = 0;
        uint64_t size = 0;
        while (digits < line.size() && HexValue(line[digits]) >= 0) {
          // Checked before each digit is added, so size never overflows. With 40 f's, twelve
          // digits give 2^48-1, the thirteenth gives 2^52-1, and the fourteenth is refused.
          if (size > (uint64_t{1} << 48)) return State::kTooLarge;
          size = size * 16 + static_cast<uint64_t>(HexValue(line[digits]));
          ++digits;
        }
        std::string_view rest = line.substr(digits);
        // The digits must be followed by nothing or by ';' and an extension, which is checked only
        // for control bytes and then dropped. "+5" has no digits and "5 " has a blank, so both are
        // malformed.
        if (digits == 0 || (!rest.empty() && rest.front() != ';') ||
            !IsFieldValue(rest)) {
          return State::kMalformed;
        }
        // This is the room left under max_body; the min keeps the subtraction from wrapping. With
        // max_body 4096 and an empty body, chunk size 1001 (4097) gives kTooLarge.
        if (size > max_body - std::min(max_body, body->size())) {
          return State::kTooLarge;
        }
        left_ = size;
        // A zero-size chunk ends the data. What follows is the trailer section, not a chunk's
        // CRLF.
        part_ = size == 0 ? Part::kTrailer : Part::kData;
        break;
      }
      case Part::kData: {
        // Copies as much of the chunk as has arrived. A chunk split across calls resumes here,
        // with left_ holding the rest.
        size_t n = std::min<uint64_t>(left_, in.size() - *used);
        body->append(in.substr(*used, n));
        *used += n;
        left_ -= n;
        if (left_ > 0) return State::kNeedMore;
        part_ = Part::kDataEnd;
        break;
      }
      case Part::kDataEnd:
        if (in.size() - *used < 2) return State::kNeedMore;
        // Data longer than its declared size is caught here: after "he" of a chunk declared as 2,
        // the next bytes are "ll", not CRLF.
        if (in.substr(*used, 2) != "\r\n") return State::kMalformed;
        *used += 2;
        part_ = Part::kSize;
        break;
      case Part::kTrailer: {
        std::string_view line;
        size_t before = *used;
        if (!take_line(&line)) {
          // Pending bytes count toward the trailer cap even before their line is complete.
          return trailer_bytes_ + (in.size() - *used) > kMaxTrailerBytes
                     ? State::kMalformed
                     : State::kNeedMore;
        }
        trailer_bytes_ += *used - before;
        if (trailer_bytes_ > kMaxTrailerBytes) return State::kMalformed;
        // The empty line ends the body. Any bytes after it stay unused, for the next request.
        if (line.empty()) {
          part_ = Part::kDone;
          return State::kComplete;
        }
        size_t colon = line.find(':');
        // Trailer fields are only checked for form, and nothing of them reaches body.
        if (colon == std::string_view::npos ||
            !IsToken(line.substr(0, colon)) ||
            !IsFieldValue(line.substr(colon + 1))) {
          return State::kMalformed;
        }
        break;
      }
      // Calls after completion consume nothing and report kComplete again.
      case Part::kDone:
        return State::kComplete;
    }
  }
}

}  // namespace tolvex::server

#ifndef TOLVEX_SERVER_HTTP_REQUEST_H_
#define TOLVEX_SERVER_HTTP_REQUEST_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The framing of an HTTP/1.x request as the server reads it: the head
// parsed strictly and the body's length decided from it, so that exactly
// one reading of where a request ends exists in the server.
namespace tolvex::server {

enum class HeadVerdict {
  kOk,
  kMalformed,  // not a request head we take: a 400, the connection closed
  kTooLarge,   // a declared body above the limit: a 413, unread
};

struct HttpHead {
  std::string method;
  std::string target;  // as sent
  std::string path;    // the target without its query
  int minor_version = 1;
  std::vector<std::pair<std::string, std::string>> headers;
  bool chunked = false;       // Transfer-Encoding: chunked
  size_t content_length = 0;  // when not chunked
  bool keep_alive = true;
  bool expect_continue = false;

  // The value of the first header named name (ASCII case ignored), or "".
  std::string_view Header(std::string_view name) const;
};

// Parses head, the bytes of a request up to and including its empty line.
// Lines end in CRLF; the request line is METHOD SP TARGET SP HTTP/1.0|1.1;
// header names are tokens, values visible characters and blanks. Refused as
// malformed: a Content-Length that is not plain digits or given twice with
// different values, a Transfer-Encoding other than chunked or beside a
// Content-Length, folded lines. A Content-Length above max_body is kTooLarge.
HeadVerdict ParseHead(std::string_view head, size_t max_body, HttpHead* out);

// Decodes a chunked body as its bytes arrive, keeping its place between
// calls; chunk extensions and trailers are checked and dropped.
class ChunkedDecoder {
 public:
  enum class State { kNeedMore, kComplete, kMalformed, kTooLarge };
  // Takes what it can of in (*used bytes of it), appending the body's bytes
  // to body, which may not grow beyond max_body.
  State Feed(std::string_view in, size_t max_body, std::string* body,
             size_t* used);

 private:
  enum class Part { kSize, kData, kDataEnd, kTrailer, kDone };
  Part part_ = Part::kSize;
  uint64_t left_ = 0;  // of the current chunk's data
  size_t trailer_bytes_ = 0;
};

}  // namespace tolvex::server

#endif  // TOLVEX_SERVER_HTTP_REQUEST_H_

/*
 * Unit tests for ParseHead and ChunkedDecoder, all run with a body limit of 4096. They check that
 * the heads clients send are accepted and read correctly. They check that heads or chunk streams
 * with ambiguous or oversized framing get the expected verdict. They also check that the decoder
 * yields the same body however its input is cut.
 */
#include "server/http_request.h"

#include <gtest/gtest.h>

namespace tolvex::server {
namespace {

// Builds a POST head with a Host header, the given header lines and the closing empty line. Each
// given line must end in CRLF.
std::string Head(const std::string& headers) {
  return "POST /api/v1/pkcs7/sign HTTP/1.1\r\nHost: t\r\n" + headers + "\r\n";
}

TEST(ParseHeadTest, TakesTheHeadsClientsSend) {
  HttpHead h;
  // The appid value's blanks are trimmed, its name matches in any case, and close wins over
  // keep-alive in one Connection list.
  ASSERT_EQ(ParseHead(Head("Content-Length: 152\r\nX-Zyv-Appid:  ci \r\n"
                           "Connection: keep-alive, close\r\n"),
                      4096, &h),
            HeadVerdict::kOk);
  EXPECT_EQ(h.method, "POST");
  EXPECT_EQ(h.path, "/api/v1/pkcs7/sign");
  EXPECT_EQ(h.content_length, 152u);
  EXPECT_EQ(h.Header("x-zyv-appid"), "ci");
  EXPECT_FALSE(h.keep_alive);
  ASSERT_EQ(ParseHead("GET /readyz?x=1 HTTP/1.0\r\n\r\n", 4096, &h),
            HeadVerdict::kOk);
  EXPECT_EQ(h.path, "/readyz");
  EXPECT_FALSE(h.keep_alive);  // HTTP/1.0 closes unless asked
  // Chunked is matched in any case, and HTTP/1.1 without a Connection header stays kept alive.
  ASSERT_EQ(ParseHead(Head("Transfer-Encoding: Chunked\r\n"
                           "Expect: 100-continue\r\n"),
                      4096, &h),
            HeadVerdict::kOk);
  EXPECT_TRUE(h.chunked);
  EXPECT_TRUE(h.expect_continue);
  EXPECT_TRUE(h.keep_alive);
  // The same length twice is one length.
  EXPECT_EQ(
      ParseHead(Head("Content-Length: 10\r\nContent-Length: 10\r\n"), 4096, &h),
      HeadVerdict::kOk);
}

// Each case is a head that can be read two ways or not at all. A sign, a list, a blank before the
// colon, a folded line and a bare LF are each malformed. Only lengths above 4096, 40 digits
// included, give kTooLarge.
TEST(ParseHeadTest, RefusesAmbiguousFraming) {
  struct Case {
    const char* reason;
    std::string head;
    HeadVerdict verdict;
  } cases[] = {
      {"both framings: one request could hide another",
       Head("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"),
       HeadVerdict::kMalformed},
      {"a sign", Head("Content-Length: +152\r\n"), HeadVerdict::kMalformed},
      {"a minus", Head("Content-Length: -1\r\n"), HeadVerdict::kMalformed},
      {"a space inside", Head("Content-Length: 1 52\r\n"),
       HeadVerdict::kMalformed},
      {"not digits", Head("Content-Length: 0x98\r\n"), HeadVerdict::kMalformed},
      {"a list", Head("Content-Length: 152, 152\r\n"), HeadVerdict::kMalformed},
      {"empty", Head("Content-Length: \r\n"), HeadVerdict::kMalformed},
      {"two different lengths",
       Head("Content-Length: 152\r\nContent-Length: 10\r\n"),
       HeadVerdict::kMalformed},
      {"an encoding other than chunked", Head("Transfer-Encoding: gzip\r\n"),
       HeadVerdict::kMalformed},
      {"chunked twice", Head("Transfer-Encoding: chunked, chunked\r\n"),
       HeadVerdict::kMalformed},
      {"chunked under HTTP/1.0",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
       HeadVerdict::kMalformed},
      {"a blank before the colon", Head("Content-Length : 5\r\n"),
       HeadVerdict::kMalformed},
      {"a folded line", Head("X-A: 1\r\n 2\r\n"), HeadVerdict::kMalformed},
      {"a bare LF", Head("X-A: 1\nContent-Length: 5\r\n"),
       HeadVerdict::kMalformed},
      {"a control character", Head("X-A: 1\x01\r\n"), HeadVerdict::kMalformed},
      {"no HTTP", "HELLO\r\n\r\n", HeadVerdict::kMalformed},
      {"an unknown version", "GET / HTTP/2.0\r\n\r\n", HeadVerdict::kMalformed},
      {"a length above the limit", Head("Content-Length: 4097\r\n"),
       HeadVerdict::kTooLarge},
      {"a length of 40 digits",
       Head("Content-Length: " + std::string(40, '9') + "\r\n"),
       HeadVerdict::kTooLarge},
  };
  for (const Case& c : cases) {
    HttpHead h;
    EXPECT_EQ(ParseHead(c.head, 4096, &h), c.verdict) << c.reason;
  }
}

// The decoder keeps its place however the bytes are cut.
TEST(ChunkedDecoderTest, DecodesBytesAsTheyArrive) {
  // 50 bytes: two chunks with an extension on the first, one trailer, the empty line, then NEXT as
  // the start of a following request.
  const std::string wire =
      "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\nNEXT";
  for (size_t step : {1u, 3u, 64u}) {
    ChunkedDecoder d;
    std::string body, buffered;
    ChunkedDecoder::State s = ChunkedDecoder::State::kNeedMore;
    size_t fed = 0;
    // Feeds step bytes at a time and keeps what Feed did not use in front of the next piece, as a
    // connection's buffer would.
    while (s == ChunkedDecoder::State::kNeedMore && fed < wire.size()) {
      buffered += wire.substr(fed, step);
      fed += step;
      size_t used = 0;
      s = d.Feed(buffered, 4096, &body, &used);
      buffered.erase(0, used);
    }
    EXPECT_EQ(s, ChunkedDecoder::State::kComplete) << step;
    EXPECT_EQ(body, "hello world");
    // The last piece may reach past the body. With step 3, the piece ending at byte 48 brings NE;
    // with step 64, all of NEXT arrives. So only a prefix of NEXT is checked.
    EXPECT_TRUE(std::string("NEXT").starts_with(buffered)) << buffered;
  }
  struct Case {
    const char* reason;
    std::string wire;
    ChunkedDecoder::State state;
  } cases[] = {
      {"no size", "\r\n", ChunkedDecoder::State::kMalformed},
      {"a sign", "+5\r\nhello\r\n", ChunkedDecoder::State::kMalformed},
      {"a blank after the size", "5 \r\nhello\r\n",
       ChunkedDecoder::State::kMalformed},
      {"data longer than its size", "2\r\nhello\r\n",
       ChunkedDecoder::State::kMalformed},
      {"more than the limit", "1001\r\n", ChunkedDecoder::State::kTooLarge},
      {"a size past 64 bits", std::string(40, 'f') + "\r\n",
       ChunkedDecoder::State::kTooLarge},
  };
  // Each case goes whole to a fresh decoder: 1001 is 4097 in hex, above 4096, and 40 f's pass 2^48
  // before the size could overflow.
  for (const Case& c : cases) {
    ChunkedDecoder d;
    std::string body;
    size_t used = 0;
    EXPECT_EQ(d.Feed(c.wire, 4096, &body, &used), c.state) << c.reason;
  }
}

}  // namespace
}  // namespace tolvex::server

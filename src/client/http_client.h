#ifndef TOLVEX_CLIENT_HTTP_CLIENT_H_
#define TOLVEX_CLIENT_HTTP_CLIENT_H_

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "client/curl_ptr.h"
#include "client/header_list.h"
#include "client/records.h"

namespace tolvex::client {

// The largest answer body kept, after inflation; a larger one fails the
// attempt. A signature answer is a few kilobytes.
inline constexpr size_t kMaxAnswerBytes = 4u << 20;

// A complete HTTP answer.
struct HttpAnswer {
  long status = 0;
  std::string body;  // inflated when it came gzip-encoded
};

// The HTTP client instance of a service object: base URL, retry count, time
// limit per attempt, dump switch and the callback told about the waits
// between attempts (may be empty), with one libcurl handle (and so one
// in-memory cookie store and its connections) for the object's lifetime.
// Not for use by two threads at once.
class HttpClient {
 public:
  HttpClient(std::string base_url, int retry, int timeout_ms, bool debug,
             AttemptWaitFn on_attempt_wait);
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const std::string& base_url() const { return base_url_; }
  void set_base_url(std::string url) { base_url_ = std::move(url); }

  // Server certificates are then verified against the CA certificates of
  // this PEM file instead of the system's roots. For tests only.
  void SetCaFileForTesting(std::string path) { ca_file_ = std::move(path); }

  // POSTs body as JSON to base URL + path with headers, making up to
  // retry + 1 attempts with waits between them; any complete answer ends
  // the exchange. Redirects are followed, at most 10, only to the same host
  // and port (or from http to https on the same host). Fails at once,
  // without an attempt, with "POST "URL": <reason>" when the URL or a
  // header cannot be sent, and otherwise with the error of the last
  // attempt, "POST "URL": <cause>", the cause in libcurl's words with a hint
  // where one fits. A server certificate that does not verify and a refused
  // redirect end the exchange after their attempt: waiting cannot change
  // them. Each wait is told to on_attempt_wait, if set, as it begins and
  // when it is over, after the failed attempt's line. URL is written with its
  // password as "***" here, in the attempt lines and in the Debug dump.
  StatusOr<HttpAnswer> Post(std::string_view path, const HeaderList& headers,
                            const std::string& body);

 private:
  // What a failed attempt means for the exchange.
  enum class Failure {
    kRetry,       // a further attempt may succeed
    kFinal,       // logged, but no further attempt can succeed
    kUnsendable,  // the request could not even be configured
  };

  // One attempt, the redirects it follows included; *failure says what a
  // failed one means.
  StatusOr<HttpAnswer> Attempt(const std::string& url,
                               const HeaderList& headers,
                               const std::string& body, bool retrying,
                               Failure* failure);

  std::string base_url_;
  int retry_;
  int timeout_ms_;
  bool debug_;
  AttemptWaitFn on_attempt_wait_;
  std::string ca_file_;
  bool cookies_on_ = false;
  CurlEasy easy_;
};

}  // namespace tolvex::client

#endif  // TOLVEX_CLIENT_HTTP_CLIENT_H_

#include "client/http_client.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/print.h"
#include "client/redact.h"
#include "client/redirect.h"
#include "client/retry.h"

namespace tolvex::client {
namespace {

// Redirects followed in a row within one attempt (libcurl's MAXREDIRS is
// not used: the client follows them itself).
constexpr int kMaxRedirects = 10;
// The time a connection may take to be made, within the attempt's limit.
constexpr long kConnectTimeoutSeconds = 30;

Status UrlError(const std::string& url, const std::string& cause) {
  return Error("POST \"" + RedactUrl(url) + "\": " + cause);
}

// What the user can do about a failed transfer, where there is advice to
// give; appended to libcurl's own text after "; ".
std::string_view Hint(CURLcode rc) {
  switch (rc) {
    case CURLE_PEER_FAILED_VERIFICATION:
      return "the server's certificate must be issued for its host name and "
             "chain to one of the system's trusted root certificates";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
      return "check the host setting and the proxy variables (HTTP_PROXY, "
             "HTTPS_PROXY, NO_PROXY)";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "check the proxy variables (HTTP_PROXY, HTTPS_PROXY, NO_PROXY)";
    default:
      return "";
  }
}

// The scheme of url in lower case, or "" when it does not start with one.
std::string SchemeOf(const std::string& url) {
  size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return "";
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && !(i > 0 && other)) return "";
    scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  }
  return scheme;
}

// Checks what must hold before any attempt: an http or https URL that
// parses, and headers that can be sent as they are.
Status Prepare(const std::string& url, const std::string& scheme,
               const HeaderList& headers) {
  if (scheme != "http" && scheme != "https") {
    return UrlError(url, "unsupported protocol scheme \"" + scheme + "\"");
  }
  CurlUrl parsed(curl_url());
  if (!parsed) return UrlError(url, "out of memory");
  CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    return UrlError(url, std::string("invalid URL: ") + curl_url_strerror(rc));
  }
  Status valid = headers.Validate();
  if (!valid.ok()) return UrlError(url, valid.message());
  return OkStatus();
}

// What the write callback fills: the answer body, up to a bound.
struct BodySink {
  std::string* body;
  bool too_large = false;
};

size_t CollectBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  // An endless or inflating body from a faulty service or a proxy must not
  // exhaust memory.
  const size_t bytes = size * n;
  if (bytes > kMaxAnswerBytes - sink->body->size()) {
    sink->too_large = true;
    return 0;  // libcurl ends the transfer
  }
  sink->body->append(data, bytes);
  return bytes;
}

// The dump of Debug mode: libcurl's notes after "* ", headers sent after
// "> ", headers received after "< " and the request body as it is. The
// answer body is dumped once inflated, after the transfer.
int DumpExchange(CURL*, curl_infotype type, char* data, size_t size, void*) {
  std::string_view text(data, size);
  std::string out;
  switch (type) {
    case CURLINFO_TEXT:
      // libcurl quotes proxy URLs from the environment, passwords included.
      out = "* " + RedactUrlsIn(text);
      break;
    case CURLINFO_HEADER_OUT:
    case CURLINFO_HEADER_IN: {
      const char* mark = type == CURLINFO_HEADER_OUT ? "> " : "< ";
      size_t start = 0;
      while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string_view::npos ? text.size() : end + 1;
        out += mark;
        // A Location or a proxy's request line may carry a URL too.
        out += RedactUrlsIn(RedactHeaderLine(text.substr(start, end - start)));
        start = end;
      }
      break;
    }
    case CURLINFO_DATA_OUT:
      out = std::string(text);
      if (!out.empty() && out.back() != '\n') out.push_back('\n');
      break;
    default:
      return 0;  // TLS records are not shown.
  }
  WriteStderr(out);
  return 0;
}

// The header lines of one attempt: the caller's headers, and what the
// request needs besides.
std::vector<std::string> HeaderLines(const HeaderList& headers, bool retrying) {
  std::vector<std::string> lines;
  // These are sent by libcurl itself from the request; a copy in the table
  // would contradict them.
  static constexpr std::string_view kFramed[] = {
      "Host", "Content-Length", "Transfer-Encoding", "Trailer"};
  for (const auto& [name, value] : headers.entries()) {
    bool framed = false;
    for (std::string_view f : kFramed) framed = framed || name == f;
    if (framed) continue;
    // libcurl drops a header given as "Name:" and sends "Name;" as an empty
    // header.
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!headers.Find("Content-Type")) {
    lines.push_back("Content-Type: application/json");
  }
  if (!headers.Find("Accept")) {
    // No Accept on the first attempt; libcurl's "*/*" is removed.
    lines.push_back(retrying ? "Accept: application/json" : "Accept:");
  }
  // The body is small and sent at once; waiting for "100 Continue" would
  // only cost a round trip.
  if (!headers.Find("Expect")) lines.push_back("Expect:");
  return lines;
}

// The lines as libcurl's list; nullopt when memory runs out.
std::optional<CurlSlist> HeaderSlist(const std::vector<std::string>& lines) {
  CurlSlist list;
  for (const std::string& line : lines) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return std::nullopt;
    list.release();
    list.reset(grown);
  }
  return list;
}

// libcurl reads only the lower-case http_proxy for http URLs; the
// upper-case HTTP_PROXY is honoured too and, as usual, comes first. The
// no_proxy/NO_PROXY list still applies to a proxy set here. Null: libcurl
// picks the proxy from the environment itself. Under CGI (REQUEST_METHOD
// set) a request's "Proxy:" header arrives as HTTP_PROXY ("httpoxy"), so
// there it names no proxy of ours and is left alone.
const char* UpperCaseHttpProxy(const std::string& url) {
  const char* http_proxy = std::getenv("HTTP_PROXY");
  const char* cgi = std::getenv("REQUEST_METHOD");
  const bool upper_proxy = SchemeOf(url) == "http" && http_proxy != nullptr &&
                           *http_proxy && (cgi == nullptr || *cgi == '\0');
  return upper_proxy ? http_proxy : nullptr;
}

// Why a transfer failed: libcurl's text, with a hint where one fits, and
// any URL in it redacted.
std::string TransferCause(CURLcode rc, const char* errbuf) {
  std::string cause = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  while (!cause.empty() && cause.back() == '\n') cause.pop_back();
  std::string_view hint = Hint(rc);
  if (!hint.empty()) cause += "; " + std::string(hint);
  return RedactUrlsIn(cause);
}

// The client's settings that one attempt is configured with.
struct Settings {
  int timeout_ms;
  bool debug;
  const std::string& ca_file;
};

// Sets every option of one attempt on h; the buffers given stay with the
// attempt. The first error of libcurl, or CURLE_OK.
CURLcode Configure(CURL* h, const Settings& settings, bool* cookies_on,
                   const std::string& url, const HeaderList& headers,
                   const std::string& body, curl_slist* list, char* errbuf,
                   BodySink* sink) {
  // libcurl copies string options.
  const std::string user_agent = "tolvex-iso-sign/" TOLVEX_VERSION;
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, opt, value);
  };
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_POSTFIELDS, body.data());
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  set(CURLOPT_HTTPHEADER, list);
  set(CURLOPT_USERAGENT,
      headers.Find("User-Agent") ? nullptr : user_agent.c_str());
  set(CURLOPT_ACCEPT_ENCODING, "gzip");
  if (!*cookies_on) {
    // An empty name starts the in-memory cookie store without a file; the
    // store lives as long as the handle.
    set(CURLOPT_COOKIEFILE, "");
    *cookies_on = rc == CURLE_OK;
  }
  // Redirects are followed by Perform, where their target is checked first.
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout_ms));
  set(CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // The process has threads; name lookups must not time out by signals.
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_WRITEFUNCTION, &CollectBody);
  set(CURLOPT_WRITEDATA, sink);
  if (!settings.ca_file.empty()) set(CURLOPT_CAINFO, settings.ca_file.c_str());
  if (settings.debug) {
    set(CURLOPT_VERBOSE, 1L);
    set(CURLOPT_DEBUGFUNCTION, &DumpExchange);
  }
  set(CURLOPT_PROXY, UpperCaseHttpProxy(url));
  return rc;
}

// Sends the request configured on h and follows the redirects that
// RedirectRefusal allows, filling *answer. *final tells a failure that no
// further attempt can mend.
Status Perform(CURL* h, const Settings& settings, const std::string& url,
               char* errbuf, const BodySink& sink, HttpAnswer* answer,
               bool* final) {
  // The time limit covers the attempt, its redirects included.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(settings.timeout_ms);
  std::string at = url;
  for (int redirects = 0;; ++redirects) {
    if (settings.timeout_ms > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(std::max<int64_t>(left.count(), 1)));
    }
    answer->body.clear();
    errbuf[0] = '\0';
    CURLcode rc = curl_easy_perform(h);
    if (settings.debug && !answer->body.empty()) {
      WriteStderr(answer->body.back() == '\n' ? answer->body
                                              : answer->body + "\n");
    }
    if (sink.too_large) {
      return UrlError(url, "answer body larger than " +
                               std::to_string(kMaxAnswerBytes) + " bytes");
    }
    if (rc != CURLE_OK) {
      // A certificate that does not verify stays so however long one waits.
      if (rc == CURLE_PEER_FAILED_VERIFICATION) *final = true;
      return UrlError(url, TransferCause(rc, errbuf));
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer->status);
    const long code = answer->status;
    const bool keeps_method = code == 307 || code == 308;
    if (!keeps_method && code != 301 && code != 302 && code != 303) {
      return OkStatus();
    }
    char* location = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
        location == nullptr) {
      return OkStatus();  // no Location: this is the answer
    }
    const std::string next = location;
    if (redirects == kMaxRedirects) {
      return UrlError(url, "Maximum (" + std::to_string(kMaxRedirects) +
                               ") redirects followed");
    }
    // The request, its authentication headers and cookies included, stays
    // with the service it was sent to.
    const std::string refusal = RedirectRefusal(at, next);
    if (!refusal.empty()) {
      *final = true;
      return UrlError(
          url, "redirect to \"" + RedactUrl(next) + "\" refused: " + refusal);
    }
    // 301 to 303 go on as a GET without body, 307 and 308 as they were.
    rc = keeps_method ? CURLE_OK : curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    at = next;
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_URL, at.c_str());
    if (rc != CURLE_OK) {
      *final = true;
      return UrlError(url, curl_easy_strerror(rc));
    }
  }
}

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

HttpClient::HttpClient(std::string base_url, int retry, int timeout_ms,
                       bool debug, AttemptWaitFn on_attempt_wait)
    : base_url_(std::move(base_url)),
      retry_(retry < 0 ? 0 : retry),
      timeout_ms_(timeout_ms < 0 ? 0 : timeout_ms),
      debug_(debug),
      on_attempt_wait_(std::move(on_attempt_wait)) {
  InitCurlOnce();
  easy_.reset(curl_easy_init());
}

StatusOr<HttpAnswer> HttpClient::Post(std::string_view path,
                                      const HeaderList& headers,
                                      const std::string& body) {
  std::string url = base_url_ + std::string(path);
  Status prepared = Prepare(url, SchemeOf(url), headers);
  if (!prepared.ok()) return prepared;
  if (!easy_) return UrlError(url, "cannot create an HTTP handle");

  const int attempts = retry_ + 1;
  for (int attempt = 1;; ++attempt) {
    Failure failure = Failure::kRetry;
    StatusOr<HttpAnswer> answer =
        Attempt(url, headers, body, attempt > 1, &failure);
    if (answer.ok() || failure == Failure::kUnsendable) return answer;
    if (retry_ > 0) {
      WriteStderr(AttemptLogLine(std::chrono::system_clock::now(),
                                 answer.status().message(), attempt));
    }
    if (attempt >= attempts || failure == Failure::kFinal) return answer;
    const std::chrono::microseconds wait = RetryWait(attempt, RandomDraw());
    if (on_attempt_wait_)
      on_attempt_wait_({attempt + 1, attempts, wait, false});
    std::this_thread::sleep_for(wait);
    if (on_attempt_wait_) on_attempt_wait_({attempt + 1, attempts, wait, true});
  }
}

StatusOr<HttpAnswer> HttpClient::Attempt(const std::string& url,
                                         const HeaderList& headers,
                                         const std::string& body, bool retrying,
                                         Failure* failure) {
  CURL* h = easy_.get();
  // The handle keeps no pointer to this attempt's buffers once it is over.
  // (curl_easy_reset would do, but libcurl 7.88 then leaks the cookie file
  // list; every other option is set anew on each attempt instead.)
  struct ForgetBuffers {
    CURL* h;
    ~ForgetBuffers() {
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
    }
  } forget_buffers{h};

  std::optional<CurlSlist> list = HeaderSlist(HeaderLines(headers, retrying));
  if (!list) {
    *failure = Failure::kUnsendable;
    return UrlError(url, "out of memory");
  }
  HttpAnswer answer;
  BodySink sink{&answer.body};
  char errbuf[CURL_ERROR_SIZE] = {0};
  const Settings settings{timeout_ms_, debug_, ca_file_};
  CURLcode rc = Configure(h, settings, &cookies_on_, url, headers, body,
                          list->get(), errbuf, &sink);
  if (rc != CURLE_OK) {
    *failure = Failure::kUnsendable;
    return UrlError(url, curl_easy_strerror(rc));
  }
  bool final = false;
  Status performed = Perform(h, settings, url, errbuf, sink, &answer, &final);
  if (final) *failure = Failure::kFinal;
  if (!performed.ok()) return performed;
  return answer;
}

}  // namespace tolvex::client
